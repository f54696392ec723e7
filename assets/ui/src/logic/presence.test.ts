import { describe, expect, it } from "vitest";
import { presenceKey } from "./presence";

describe("presenceKey", () => {
  it.each([
    ["main", "", "discord.status.home"],
    ["installations", "", "discord.status.installations"],
    ["installation", "abc", "discord.status.installationSettings"],
    ["import", "", "discord.status.installations"],
    ["search", "", "discord.status.installations"],
    ["skins", "", "discord.status.accounts"],
    ["coop", "", "discord.status.lobby"],
    ["accounts", "", "discord.status.accounts"],
    ["settings", "network", "discord.status.settings"],
    ["community", "", "discord.status.news"],
    ["community", "news", "discord.status.news"],
    ["community", "feed", "discord.status.feed"],
    ["community", "servers", "discord.status.servers"],
    ["community", "profile", "discord.status.communities"],
    ["community", "changelog", "discord.status.communities"],
    ["community", "constructor", "discord.status.communities"],
  ] as const)("%s/%s is %s", (route, param, key) => {
    expect(presenceKey(route, param)).toBe(key);
  });
});
