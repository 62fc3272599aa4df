// Shared fixture of the page tests: Debian's Chromium driven by playwright-core, the
// built control page, and a fake of the control process behind the four page functions.
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { pathToFileURL } from "node:url";
import { chromium } from "playwright-core";

export const PAGE_NAMES = ["appBoot", "startHost", "stopHost", "connectRemote"];

export const COLORS = {
  plain: "rgb(143, 160, 184)",
  ok: "rgb(52, 211, 153)",
  err: "rgb(251, 113, 133)",
};

export function pageFile() {
  const p = process.env.NV_PAGE_HTML
    ? resolve(process.env.NV_PAGE_HTML)
    : resolve(import.meta.dirname ?? ".", "../../build/page/generated/app.html");
  if (!existsSync(p)) {
    throw new Error(`built page not found at ${p}; build the nv_page target and set NV_PAGE_HTML`);
  }
  return p;
}

function chromiumPath() {
  for (const p of ["/usr/lib/chromium/chromium", "/usr/bin/chromium"]) {
    if (existsSync(p)) return p;
  }
  throw new Error("Chromium not found (Debian package chromium)");
}

// One headless browser with a fresh profile for a whole test file.
export async function launch() {
  const dir = mkdtempSync(join(tmpdir(), "nv-page-"));
  const context = await chromium.launchPersistentContext(dir, {
    executablePath: chromiumPath(),
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
    viewport: { width: 980, height: 660 },
    locale: "tr-TR",
    timezoneId: "Europe/Istanbul",
  });
  context.setDefaultTimeout(10000);
  return {
    context,
    async close() {
      await context.close();
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// A call whose answer the test gives later, to look at the page while the call is open.
export function deferred() {
  let resolveFn;
  let rejectFn;
  const promise = new Promise((res, rej) => {
    resolveFn = res;
    rejectFn = rej;
  });
  return { deferred: true, promise, resolve: resolveFn, reject: rejectFn };
}

// Stands in for the control process: records every page call and answers with the
// scripted results in order (an object, an Error to reject, a deferred, or a function
// of the call's arguments). The last scripted answer of a name repeats.
export class FakeHost {
  constructor(answers = {}) {
    this.calls = [];
    this.queues = {};
    this.waiters = [];
    for (const n of PAGE_NAMES) this.queues[n] = [];
    this.script({
      appBoot: { installation_id: "inst-1", version: "0.2.5" },
      startHost: { public_id: "123456789", password: "246810" },
      stopHost: { ok: true },
      connectRemote: { error: "no answer scripted" },
      ...answers,
    });
  }

  script(answers) {
    for (const [name, list] of Object.entries(answers)) {
      if (!PAGE_NAMES.includes(name)) throw new Error(`unknown page function ${name}`);
      this.queues[name] = Array.isArray(list) ? [...list] : [list];
    }
    return this;
  }

  callsOf(name) {
    return this.calls.filter((c) => c.name === name);
  }

  // Resolves once the page has made `count` calls of `name`.
  waitForCalls(name, count = 1) {
    if (this.callsOf(name).length >= count) return Promise.resolve();
    return new Promise((res) => this.waiters.push({ name, count, res }));
  }

  async answer(name, args) {
    this.calls.push({ name, args });
    this.waiters = this.waiters.filter((w) => {
      if (this.callsOf(w.name).length < w.count) return true;
      w.res();
      return false;
    });
    const q = this.queues[name];
    let a = q.length > 1 ? q.shift() : q[0];
    if (typeof a === "function") a = a(...args);
    if (a && a.deferred) a = await a.promise;
    if (a instanceof Error) throw a;
    return a;
  }

  async install(page) {
    for (const n of PAGE_NAMES) {
      await page.exposeFunction(n, (...args) => this.answer(n, args));
    }
  }
}

// Records every text and look that the status line takes once the document is parsed,
// in order, also when several follow each other within one task. Each change is one
// child-list record (the text) and one class record whose old value is the look of the
// change before it.
function recordStatus() {
  window.__status = { texts: [], oldLooks: [] };
  document.addEventListener("DOMContentLoaded", () => {
    const el = document.getElementById("statusLine");
    new MutationObserver((records) => {
      for (const r of records) {
        if (r.type === "childList") {
          window.__status.texts.push(Array.from(r.addedNodes, (n) => n.textContent).join(""));
        } else if (r.type === "attributes") {
          window.__status.oldLooks.push(r.oldValue);
        }
      }
    }).observe(el, {
      childList: true,
      attributes: true,
      attributeFilter: ["class"],
      attributeOldValue: true,
    });
  });
}

// A new page with the fake host's functions present before the page's own script runs.
export async function openPage(context, host, { init } = {}) {
  const page = await context.newPage();
  const requests = [];
  page.on("request", (r) => requests.push(r.url()));
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await host.install(page);
  await page.addInitScript(recordStatus);
  if (init) await page.addInitScript(init);
  await page.goto(pathToFileURL(pageFile()).href);
  return { page, requests, errors };
}

export async function statusOf(page) {
  return page.evaluate(() => {
    const el = document.getElementById("statusLine");
    return { text: el.textContent, className: el.className, color: getComputedStyle(el).color };
  });
}

export async function waitStatus(page, text) {
  try {
    await page.waitForFunction(
      (t) => document.getElementById("statusLine").textContent === t,
      text,
      { timeout: 5000 },
    );
  } catch (e) {
    const now = await statusOf(page);
    throw new Error(`status never became ${JSON.stringify(text)}; it is ${JSON.stringify(now)}`);
  }
  return statusOf(page);
}

// The status line's texts and looks (class names) since the document was parsed.
export async function statusHistory(page) {
  const { texts, oldLooks, current } = await page.evaluate(() => ({
    ...window.__status,
    current: document.getElementById("statusLine").className,
  }));
  if (texts.length !== oldLooks.length) {
    throw new Error(`status changes do not pair up: ${JSON.stringify({ texts, oldLooks })}`);
  }
  return texts.map((text, i) => ({ text, look: i + 1 < oldLooks.length ? oldLooks[i + 1] : current }));
}

export async function buttons(page) {
  return page.evaluate(() => {
    const out = {};
    for (const id of ["btnStop", "btnStart", "btnCopy", "btnConnect", "btnFillLast"]) {
      const b = document.getElementById(id);
      out[id] = { visible: b.offsetParent !== null, disabled: b.disabled };
    }
    return out;
  });
}

export async function textOf(page, id) {
  return page.evaluate((i) => document.getElementById(i).textContent, id);
}
