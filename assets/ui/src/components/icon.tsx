import type { Image } from "../ipc/types";
import { Initials } from "./ui";

// An installation's picture: inline SVG and http images are shown; files on
// disk are not reachable from the page, so their tile carries the name.
export function InstallationIcon({ icon, name, size = 48 }: { icon?: Image | null; name: string; size?: number }) {
  if (icon?.type === "Svg" && icon.value.trim().startsWith("<svg")) {
    const src = `data:image/svg+xml;charset=utf-8,${encodeURIComponent(icon.value)}`;
    return <img class="inst-icon" src={src} width={size} height={size} alt="" />;
  }
  if (icon?.type === "Url" && shownImage(icon.value)) {
    return <img class="inst-icon" src={icon.value} width={size} height={size} alt="" />;
  }
  return <Initials name={name} size={size} />;
}

// Whether the page may show a picture from `url`: inline data and the
// loopback servers only (outside hosts are closed to the page).
export function shownImage(url: string | null | undefined): url is string {
  return !!url && /^(data:image\/|http:\/\/127\.0\.0\.1[:/])/.test(url);
}

// A content file's or project's picture, else its initials.
export function ContentIcon({ src, name, size = 40 }: { src?: string | null; name: string; size?: number }) {
  return shownImage(src) ? <img class="content-icon" src={src} width={size} height={size} alt="" /> : <Initials name={name} size={size} />;
}

export function iconLabel(icon: Image): string {
  if (icon.type !== "File") return icon.type;
  const parts = icon.value.split(/[\\/]/);
  return parts[parts.length - 1].replace(/\.[^.]+$/, "");
}
