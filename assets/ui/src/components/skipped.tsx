// The files a modpack installation left out, shown once it has ended: the
// player fetches a withheld CurseForge file from its project page by hand.
import { invoke } from "../ipc/client";
import type { SkippedFile } from "../ipc/types";
import { t } from "../i18n";
import { skippedFiles, toastError } from "../store";
import { Button, Dialog } from "./ui";

function fileName(path: string): string {
  return path.slice(path.lastIndexOf("/") + 1) || path;
}

function Row({ file }: { file: SkippedFile }) {
  if (file.reason === "unsafe_path") return <li>{t("pack.skipped.unsafe", file.path)}</li>;
  if (!file.page) return <li>{t("pack.skipped.noAddress", fileName(file.path))}</li>;
  const page = file.page;
  return (
    <li class="skipped-row">
      <span>{t("pack.skipped.byHand", fileName(file.path))}</span>
      <Button variant="ghost" onClick={() => void invoke<null>("plugin:opener|open_url", { url: page }).catch(toastError)} data-testid="skipped-open">
        {t("pack.skipped.openPage")}
      </Button>
    </li>
  );
}

export function SkippedFilesHost() {
  const notice = skippedFiles.value;
  if (!notice) return null;
  const close = () => {
    skippedFiles.value = null;
  };
  return (
    <Dialog title={t("pack.skipped.title", notice.name)} onClose={close} footer={<Button onClick={close}>{t("common.close")}</Button>}>
      <div data-testid="skipped-files">
        <p>{t("pack.skipped.intro")}</p>
        <ul role="list" class="skipped-list">
          {notice.files.map((f) => <Row key={f.path} file={f} />)}
        </ul>
      </div>
    </Dialog>
  );
}
