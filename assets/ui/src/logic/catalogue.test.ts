import { describe, expect, it } from "vitest";
import { CommandError } from "../ipc/client";
import { catalogueWaitOf } from "./catalogue";

describe("a request for the game versions that was refused", () => {
  const failed = { message: "versions.loadingFailed|Version manifest: request to http://meta/x failed: HTTP 503", kind: "http", status: 503 };
  const broken = new CommandError("get_minecraft_versions", "Version repository not initialized");
  it.each([
    ["still loading", new CommandError("get_minecraft_versions", "versions.loading"), "loading"],
    ["asked during the start", { message: "launcher.starting" }, "loading"],
    ["after a failed attempt", failed, "failed"],
    ["for another reason", broken, "failed"],
  ] as const)("%s", (_, error, state) => {
    const wait = catalogueWaitOf(error);
    expect(wait.state).toBe(state);
    // A failure keeps its answer whole, kind and cause, for the note's Details.
    if (wait.state === "failed") expect(wait.error).toBe(error);
  });
});
