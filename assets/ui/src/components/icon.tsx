import { useEffect, useState } from "preact/hooks";
import { signal } from "@preact/signals";
import { invoke } from "../ipc/client";
import type { Image } from "../ipc/types";
import { Initials } from "./ui";

// Where the page reads a picture file of the launcher's own folders (icons,
// saved skins, background media): the window shell serves image files of
// those folders, and nothing else, under this path.
export function localImageUrl(path: string): string {
  return "/local-file" + path.split("/").map(encodeURIComponent).join("/");
}

// A picture address the page may try: inline data, the shell's own files, or
// the web. Which hosts actually answer is the page policy's one list; a
// picture it refuses fails to load and its tile takes its place.
export function shownImage(url: string | null | undefined): url is string {
  return !!url && /^(data:image\/|https?:\/\/|\/local-file\/)/.test(url);
}

// The address of an installation's picture, or nothing.
export function imageSource(icon: Image | null | undefined): string | null {
  if (!icon) return null;
  if (icon.type === "Svg")
    return icon.value.trim().startsWith("<svg") ? `data:image/svg+xml;charset=utf-8,${encodeURIComponent(icon.value)}` : null;
  if (icon.type === "File") return icon.value.startsWith("/") ? localImageUrl(icon.value) : null;
  return shownImage(icon.value) ? icon.value : null;
}

// A picture, or the name's letter tile when there is none or it cannot be
// loaded.
export function Picture({ src, name, size, class: cls }: { src: string | null | undefined; name: string; size: number; class: string }) {
  const [failed, setFailed] = useState<string | null>(null);
  if (!shownImage(src) || failed === src) return <Initials name={name} size={size} />;
  return <img class={cls} src={src} width={size} height={size} alt="" decoding="async" onError={() => setFailed(src)} />;
}

// The picture of an installation without an icon: the built-in grass block
// of the icons folder, while it is there. Looked up once.
const defaultIcon = signal<Image | null | undefined>(undefined);
function loadDefaultIcon() {
  if (defaultIcon.peek() !== undefined) return;
  defaultIcon.value = null;
  invoke<Image[]>("get_installation_icon_list")
    .then((list) => (defaultIcon.value = list.find((i) => i.type === "File" && /[\\/]minecraft\.png$/.test(i.value)) ?? null))
    .catch(() => {});
}

// An installation's picture: its icon file, inline SVG or web image.
export function InstallationIcon({ icon, name, size = 48 }: { icon?: Image | null; name: string; size?: number }) {
  useEffect(loadDefaultIcon, []);
  return <Picture src={imageSource(icon ?? defaultIcon.value)} name={name} size={size} class="inst-icon" />;
}

// A content file's or project's picture, else its initials.
export function ContentIcon({ src, name, size = 40 }: { src?: string | null; name: string; size?: number }) {
  return <Picture src={src} name={name} size={size} class="content-icon" />;
}

export function iconLabel(icon: Image): string {
  if (icon.type !== "File") return icon.type;
  const parts = icon.value.split(/[\\/]/);
  return parts[parts.length - 1].replace(/\.[^.]+$/, "");
}

// The icon choice of the installation form: a preview of every icon of the
// icons folder, and none.
export function IconPicker({ icons, value, onChange, label, noneLabel }: {
  icons: Image[];
  value: Image | null;
  onChange: (icon: Image | null) => void;
  label: string;
  noneLabel: string;
}) {
  // An icon from elsewhere (an imported instance's) stays offered.
  const known = !value || icons.some((i) => i.value === value.value);
  const sorted = [...icons].sort((a, b) => iconLabel(a).localeCompare(iconLabel(b)));
  const options: (Image | null)[] = [null, ...(known ? [] : [value]), ...sorted];
  const chosen = Math.max(0, options.findIndex((i) => (i?.value ?? null) === (value?.value ?? null)));
  // One stop for Tab; the arrows move the choice, as in a radio group.
  const onKey = (e: KeyboardEvent) => {
    const step = { ArrowRight: 1, ArrowDown: 1, ArrowLeft: -1, ArrowUp: -1 }[e.key];
    if (!step) return;
    e.preventDefault();
    const next = (chosen + step + options.length) % options.length;
    onChange(options[next]);
    const group = e.currentTarget as HTMLElement;
    requestAnimationFrame(() => (group.querySelectorAll("button")[next] as HTMLButtonElement | undefined)?.focus());
  };
  return (
    <div class="icon-picker" role="radiogroup" aria-label={label} onKeyDown={onKey} data-testid="icon-picker">
      {options.map((i, index) => {
        const name = i ? iconLabel(i) : noneLabel;
        return (
          <button
            type="button"
            role="radio"
            key={i?.value ?? ""}
            class="icon-option"
            aria-checked={index === chosen}
            tabIndex={index === chosen ? 0 : -1}
            aria-label={name}
            title={name}
            data-testid="icon-option"
            onClick={() => onChange(i)}
          >
            {i ? <InstallationIcon icon={i} name={name} size={40} /> : <span class="icon-none" aria-hidden="true">∅</span>}
          </button>
        );
      })}
    </div>
  );
}
