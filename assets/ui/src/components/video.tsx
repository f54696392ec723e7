// The pages' videos, stopped and emptied by the page itself before they go.
// Left to the engine, a playing video is torn down on the page's main thread
// while its media sink may be waiting for that thread to draw a frame.
import type { JSX } from "preact";
import { useLayoutEffect, useRef } from "preact/hooks";

export function stopVideo(video: HTMLVideoElement): void {
  video.pause();
  video.removeAttribute("src");
  // Drops the media pipeline now that it has nothing to play.
  video.load();
}

// Every video in `root`: the page that is about to be replaced.
export function stopVideos(root: ParentNode = document): void {
  root.querySelectorAll("video").forEach(stopVideo);
}

type Props = Omit<JSX.VideoHTMLAttributes<HTMLVideoElement>, "ref"> & { src: string };

// A <video> that is stopped before it leaves the page. Callers key it by its
// address, so another address is another element.
export function PageVideo(props: Props) {
  const ref = useRef<HTMLVideoElement>(null);
  useLayoutEffect(() => {
    const video = ref.current;
    return () => {
      if (video) stopVideo(video);
    };
  }, []);
  return <video ref={ref} {...props} />;
}
