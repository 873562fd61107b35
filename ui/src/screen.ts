// The one lifecycle of a screen. A screen is a function that builds its
// element with a Scope; the Scope owns everything the screen starts: its
// timers, intervals, event listeners, subscriptions and calls to the agent.
// When the screen is left its Scope ends: timers are cleared, listeners
// removed, running calls aborted, and a reply that still arrives is dropped,
// so nothing of a left screen acts on the screen that follows. A part of a
// screen that is replaced on its own (a step of a wizard, one view of the
// check-in) gets a child Scope, which ends with its parent or before it.
import { call, type ApiResult } from "./api";
import type { ReplyOf, RequestOf, Route } from "./routes";

export type Screen = (scope: Scope) => Node;

export class Scope {
  private readonly abort = new AbortController();
  private readonly cleanups = new Set<() => void>();

  // True until end(); a screen that awaits anything but call() asks it.
  get live(): boolean {
    return !this.abort.signal.aborted;
  }

  get signal(): AbortSignal {
    return this.abort.signal;
  }

  // Runs fn when the scope ends (at once when it has ended already).
  // Returns a function that runs fn early and forgets it.
  onEnd(fn: () => void): () => void {
    if (!this.live) {
      fn();
      return () => {};
    }
    this.cleanups.add(fn);
    return () => {
      if (this.cleanups.delete(fn)) fn();
    };
  }

  // A one-shot timer; the returned function cancels it.
  timeout(fn: () => void, ms: number): () => void {
    if (!this.live) return () => {};
    const clear = (): void => window.clearTimeout(id);
    const id = window.setTimeout(() => {
      this.cleanups.delete(clear);
      fn();
    }, ms);
    return this.onEnd(clear);
  }

  interval(fn: () => void, ms: number): () => void {
    if (!this.live) return () => {};
    const id = window.setInterval(fn, ms);
    return this.onEnd(() => window.clearInterval(id));
  }

  listen<K extends keyof DocumentEventMap>(target: EventTarget, type: K, fn: (e: DocumentEventMap[K]) => void, capture = false): void {
    if (!this.live) return;
    const l = fn as EventListener;
    target.addEventListener(type, l, capture);
    this.onEnd(() => target.removeEventListener(type, l, capture));
  }

  // Calls an agent route for this scope. The promise settles only while the
  // scope lives: a reply after the end is dropped and the awaiting code
  // simply never goes on. The request itself is aborted at the end.
  call<R extends Route<unknown, unknown>>(route: R, ...body: RequestOf<R> extends undefined ? [] : [RequestOf<R>]): Promise<ApiResult<ReplyOf<R>>> {
    return this.guard(call(route, body[0] as RequestOf<R>, this.signal));
  }

  // Any promise, settled only while the scope lives.
  guard<T>(p: Promise<T>): Promise<T> {
    return new Promise<T>((resolve, reject) => {
      p.then(
        (v) => { if (this.live) resolve(v); },
        (e) => { if (this.live) reject(e); },
      );
    });
  }

  // A scope that ends with this one, or earlier on its own.
  child(): Scope {
    const c = new Scope();
    const detach = this.onEnd(() => c.end());
    c.onEnd(() => detach());
    return c;
  }

  end(): void {
    if (!this.live) return;
    this.abort.abort();
    const fns = [...this.cleanups];
    this.cleanups.clear();
    for (const fn of fns) fn();
  }
}

// One place on the page where one screen, or one part of a screen, is shown
// at a time: show() ends the Scope of what was there before.
export class Slot {
  private scope: Scope | null = null;

  constructor(readonly el: HTMLElement, private readonly parent?: Scope) {}

  show(screen: Screen): Scope {
    this.clear();
    const scope = this.parent ? this.parent.child() : new Scope();
    this.scope = scope;
    this.el.append(screen(scope));
    return scope;
  }

  // Ends what is shown and empties the place.
  clear(): void {
    this.scope?.end();
    this.scope = null;
    while (this.el.firstChild) this.el.firstChild.remove();
  }

  get current(): Scope | null {
    return this.scope;
  }
}
