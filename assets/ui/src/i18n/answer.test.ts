import { describe, expect, it } from "vitest";
import { answerText, translate } from "./index";
import { enUS, ruRU } from "./strings";

describe("command answers", () => {
  it.each([
    ["en-US", "installations.copy.notFound", "The installation to copy no longer exists"],
    ["ru-RU", "installations.copy.notFound", "Копируемой установки больше нет"],
    // A key with an argument fills the text's first place.
    ["en-US", "set.uploaded|https://mclo.gs/abc", "Log uploaded: https://mclo.gs/abc"],
    // Texts that are no key of the table are shown as they came.
    ["en-US", "Аккаунт с таким именем уже существует", "Аккаунт с таким именем уже существует"],
    ["en-US", "no such command `start_minecraft`", "no such command `start_minecraft`"],
    ["en-US", "unknown.key.here", "unknown.key.here"],
    ["en-US", "a|b", "a|b"],
    // A failed modpack update says how its rollback went, with the step's error.
    ["en-US", "modpack.update.rolledBack|Failed to copy mods/a.jar", "The update failed and the installation is back as it was: Failed to copy mods/a.jar"],
    ["ru-RU", "modpack.update.rollbackFailed|disk full", "Обновление не удалось, и установку не удалось вернуть; восстановите снимок: disk full"],
    // A pack refused for a file name with folders names that file.
    ["en-US", "modpack.badFileName|../saves/MyWorld/level.dat", 'The pack was refused: it names the file "../saves/MyWorld/level.dat" with folders in its name, which could overwrite other files. Nothing was changed. Tell the pack\'s author.'],
    ["ru-RU", "modpack.badFileName|a/../../ESCAPE", "Сборка отклонена: в ней есть файл «a/../../ESCAPE» с папками в имени, который мог бы перезаписать другие файлы. Ничего не изменено. Сообщите автору сборки."],
  ] as const)("%s %j", (lang, answer, text) => {
    expect(answerText(lang, answer)).toBe(text);
  });

  it("shows error records by their message", () => {
    expect(answerText("en-US", { message: "disk full" })).toBe("disk full");
    expect(answerText("en-US", 42)).toBe("42");
  });
});

describe("the table", () => {
  it("has every text in both languages, none empty", () => {
    expect(Object.keys(ruRU).sort()).toEqual(Object.keys(enUS).sort());
    for (const [k, v] of Object.entries(ruRU)) expect(v.trim(), k).not.toBe("");
  });

  it("fills places and keeps those without an argument", () => {
    expect(translate("en-US", "play.bytes", 3, 10)).toBe("3 of 10");
    expect(translate("ru-RU", "play.bytes", 3)).toBe("3 из {1}");
    expect(translate("en-US", "main.files", 3, 1)).toBe("3 of 1 file");
    expect(translate("ru-RU", "main.files", 3, 21)).toBe("3 из 21 файла");
    expect(translate("ru-RU", "main.files", 3, 1500)).toBe("3 из 1 500 файлов");
  });
});
