// The one client of the launcher's command bridge (assets/bridge.js).
import type { CommandName, EventName, Events } from "./types";

interface Bridge {
  invoke(name: string, args?: unknown): Promise<unknown>;
  listen(event: string, handler: (payload: unknown, event: string) => void): () => void;
}

function bridge(): Bridge | undefined {
  return (window as unknown as { wrenfold?: Bridge }).wrenfold;
}

// A rejected command: `value` is the error text as the launcher gave it;
// `kind` and `status` are the failure's kind and HTTP status when the
// native side sent them beside the text, `subject` the file it names, `host`
// the host a name lookup or a proxy's refusal is about (or the server whose
// answer failed), `reason` the page's
// sentence for it ("key|argument").
export class CommandError extends Error {
  constructor(
    readonly command: string,
    readonly value: unknown,
    readonly kind?: string,
    readonly status?: number,
    readonly subject?: string,
    readonly host?: string,
    readonly reason?: string,
  ) {
    super(typeof value === "string" ? value : JSON.stringify(value));
  }
}

// The bridge's rejection: { message, kind?, status?, subject?, host?, reason? }.
function commandError(name: string, e: unknown): CommandError {
  if (e && typeof e === "object" && "message" in e && !(e instanceof Error)) {
    const f = e as { message: unknown; kind?: unknown; status?: unknown; subject?: unknown; host?: unknown; reason?: unknown };
    return new CommandError(
      name,
      f.message,
      typeof f.kind === "string" ? f.kind : undefined,
      typeof f.status === "number" ? f.status : undefined,
      typeof f.subject === "string" ? f.subject : undefined,
      typeof f.host === "string" ? f.host : undefined,
      typeof f.reason === "string" ? f.reason : undefined,
    );
  }
  return new CommandError(name, e);
}

export async function invoke<T>(name: CommandName, args: Record<string, unknown> = {}): Promise<T> {
  const b = bridge();
  if (!b) throw new CommandError(name, "the launcher bridge is not available");
  try {
    return (await b.invoke(name, args)) as T;
  } catch (e) {
    throw e instanceof CommandError ? e : commandError(name, e);
  }
}

export function listen<E extends EventName>(event: E, handler: (payload: Events[E]) => void): () => void {
  const b = bridge();
  if (!b) return () => {};
  return b.listen(event, (payload) => handler(payload as Events[E]));
}

// Whether the build's command table has `name` (the bridge answers an
// unknown name with the shell's own error naming it).
export function isUnknownCommand(e: unknown): boolean {
  const text = e instanceof CommandError ? String(e.value) : String(e);
  return /unknown command|no such command|not found: command|is not a command/i.test(text);
}
