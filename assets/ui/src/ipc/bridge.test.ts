// The page side of the command bridge (assets/bridge.js), run in a window of
// its own: an answer settles a command only when it names the document that
// sent it.
import { describe, expect, it } from "vitest";
import source from "../../../bridge.js?raw";

interface Ipc {
  invoke(name: string, args?: unknown): Promise<unknown>;
  settle(doc: unknown, id: number, text: string): void;
}

// One document: its bridge and the messages it posted.
function documentWithBridge() {
  const sent: { cmd: string; id: number; doc: string }[] = [];
  const window: Record<string, unknown> = {
    crypto: globalThis.crypto,
    webkit: {
      messageHandlers: {
        wrenfold: {
          postMessage(text: string) {
            sent.push(JSON.parse(text));
            return Promise.resolve(null);
          },
        },
      },
    },
  };
  new Function("window", source)(window);
  return { ipc: window.__wrenfold_ipc as Ipc, sent };
}

// Whether `p` has settled once queued callbacks have run.
async function settled(p: Promise<unknown>): Promise<unknown> {
  const pending = Symbol("pending");
  return Promise.race([p.then((v) => ({ value: v })), new Promise((r) => setTimeout(() => r(pending), 0))]).then((v) =>
    v === pending ? "pending" : v,
  );
}

describe("a command's answer", () => {
  it("names a token of the document's own, different in every document", () => {
    const a = documentWithBridge();
    const b = documentWithBridge();
    void a.ipc.invoke("x");
    void b.ipc.invoke("x");
    expect(a.sent[0].doc).toMatch(/^[0-9a-f]{32}$/);
    expect(b.sent[0].doc).toMatch(/^[0-9a-f]{32}$/);
    expect(a.sent[0].doc).not.toBe(b.sent[0].doc);
    expect([a.sent[0].id, b.sent[0].id]).toEqual([1, 1]);
  });

  it.each([
    ["the document's own token", "settles it", (own: string) => own, { value: "mine" }],
    ["the replaced document's token", "leaves it waiting", () => "0123456789abcdef0123456789abcdef", "pending"],
    ["no token", "leaves it waiting", () => undefined, "pending"],
  ] as const)("with %s %s", async (_, _verdict, token, outcome) => {
    const page = documentWithBridge();
    const command = page.ipc.invoke("get_thing");
    const own = page.sent[0].doc;
    page.ipc.settle(token(own), 1, JSON.stringify({ ok: "mine" }));
    expect(await settled(command)).toEqual(outcome);
  });

  it("from the replaced document leaves the command to its own answer", async () => {
    const page = documentWithBridge();
    const command = page.ipc.invoke("get_thing");
    page.ipc.settle("feedfacefeedfacefeedfacefeedface", 1, JSON.stringify({ ok: "another command's data" }));
    page.ipc.settle(page.sent[0].doc, 1, JSON.stringify({ ok: "its own" }));
    expect(await command).toBe("its own");
  });
});
