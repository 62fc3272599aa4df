// Start of the page, sharing on and off, and the looks of the status line.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import {
  COLORS,
  FakeHost,
  buttons,
  deferred,
  launch,
  openPage,
  statusHistory,
  statusOf,
  textOf,
  waitStatus,
} from "./harness.mjs";

const ACTIVE = "Paylaşım aktif — ID ve şifreyi paylaşın";

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

async function withPage(host, fn, opts) {
  const { page, errors, requests } = await openPage(browser.context, host, opts);
  try {
    await fn(page, { errors, requests });
    assert.deepEqual(errors, [], "the page's script threw");
  } finally {
    await page.close();
  }
}

describe("start", () => {
  test("boot registers, then starts sharing by itself", async () => {
    const boot = deferred();
    const start = deferred();
    const host = new FakeHost({ appBoot: boot, startHost: start });
    await withPage(host, async (page, { requests }) => {
      await host.waitForCalls("appBoot");
      // Before the start answers: the load state, the start button offered but no sharing yet.
      assert.equal(await textOf(page, "statusLine"), "Hazırlanıyor…");
      assert.equal(await textOf(page, "publicId"), "—————————");
      assert.equal(await textOf(page, "hostPass"), "————");
      assert.equal(await textOf(page, "verText"), "");
      assert.equal(host.callsOf("startHost").length, 0);

      boot.resolve({ installation_id: "inst-1", version: "0.2.5" });
      await host.waitForCalls("startHost");
      let st = await waitStatus(page, "Paylaşım başlatılıyor…");
      assert.equal(st.color, COLORS.plain);
      let b = await buttons(page);
      assert.deepEqual(b.btnStart, { visible: true, disabled: true }, "start is locked while the call runs");
      assert.equal(b.btnStop.visible, false);
      assert.equal(await textOf(page, "verText"), "v0.2.5");

      start.resolve({ public_id: "123456789", password: "246810" });
      st = await waitStatus(page, ACTIVE);
      assert.equal(st.className, "status ok");
      assert.equal(st.color, COLORS.ok);
      assert.equal(await textOf(page, "publicId"), "123-456-789");
      assert.equal(await textOf(page, "hostPass"), "246-810");
      b = await buttons(page);
      assert.deepEqual(b.btnStop, { visible: true, disabled: false });
      assert.equal(b.btnStart.visible, false);
      assert.deepEqual(b.btnCopy, { visible: true, disabled: false });

      assert.deepEqual(
        host.calls.map((c) => [c.name, c.args]),
        [
          ["appBoot", []],
          ["startHost", []],
        ],
      );
      assert.deepEqual(await statusHistory(page), [
        { text: "Kayıt OK — paylaşım açılıyor…", look: "status" },
        { text: "Paylaşım başlatılıyor…", look: "status" },
        { text: ACTIVE, look: "status ok" },
      ]);
      assert.equal(await page.evaluate(() => state.sharing), true);
    });
  });

  test("a reload runs the whole start again", async () => {
    const host = new FakeHost();
    await withPage(host, async (page) => {
      await waitStatus(page, ACTIVE);
      await page.reload();
      await waitStatus(page, ACTIVE);
      assert.equal(host.callsOf("appBoot").length, 2);
      assert.equal(host.callsOf("startHost").length, 2);
    });
  });

  const bootFailures = [
    {
      name: "error in the result",
      answer: { error: "installations/register: 503 Service Unavailable: bakımda", version: "0.2.5" },
      shown: "installations/register: 503 Service Unavailable: bakımda",
    },
    { name: "rejected call", answer: new Error("bağlantı koptu"), shown: "bağlantı koptu" },
  ];
  for (const c of bootFailures) {
    test(`boot failure (${c.name}) shows the error in red and offers the start button`, async () => {
      const host = new FakeHost({ appBoot: c.answer });
      await withPage(host, async (page) => {
        await host.waitForCalls("appBoot");
        const st = await page.waitForFunction(() =>
          document.getElementById("statusLine").classList.contains("err"),
        );
        await st.dispose();
        const now = await statusOf(page);
        assert.ok(now.text.includes(c.shown), `status ${JSON.stringify(now.text)}`);
        assert.equal(now.color, COLORS.err);
        assert.equal(await textOf(page, "verText"), "", "no version after a failed start");
        assert.equal(await textOf(page, "publicId"), "—————————");
        const b = await buttons(page);
        assert.deepEqual(b.btnStart, { visible: true, disabled: false });
        assert.equal(b.btnStop.visible, false);
        assert.equal(b.btnCopy.disabled, true);
        assert.equal(host.callsOf("startHost").length, 0);
      });
    });
  }

  const updates = [
    { message: "", shown: "Yeni sürüm indiriliyor, yeniden başlatılacak…" },
    { message: "0.3.0 indirildi, yeniden başlatılıyor", shown: "0.3.0 indirildi, yeniden başlatılıyor" },
  ];
  for (const u of updates) {
    test(`a started update shows ${JSON.stringify(u.shown)} and starts no sharing`, async () => {
      const host = new FakeHost({
        appBoot: { updating: true, message: u.message, version: "0.2.5" },
      });
      await withPage(host, async (page) => {
        const st = await waitStatus(page, u.shown);
        assert.equal(st.color, COLORS.ok);
        assert.equal(await textOf(page, "verText"), "v0.2.5");
        // Give a wrongly started sharing call the time to show up.
        await page.waitForTimeout(200);
        assert.equal(host.callsOf("startHost").length, 0);
        assert.equal(await textOf(page, "publicId"), "—————————");
      });
    });
  }
});

describe("sharing", () => {
  test("a failed start of sharing shows the error and the start button retries", async () => {
    const host = new FakeHost({
      startHost: [
        { error: "device/host: 409 Conflict: meşgul" },
        { public_id: "000-111-222", password: "333-444" },
      ],
    });
    await withPage(host, async (page) => {
      const st = await waitStatus(page, "device/host: 409 Conflict: meşgul");
      assert.equal(st.className, "status err");
      assert.equal(st.color, COLORS.err);
      let b = await buttons(page);
      assert.deepEqual(b.btnStart, { visible: true, disabled: false });
      assert.equal(b.btnStop.visible, false);
      assert.equal(b.btnCopy.disabled, true, "nothing to copy yet");

      await page.click("#btnStart");
      await waitStatus(page, ACTIVE);
      assert.equal(await textOf(page, "publicId"), "000-111-222");
      assert.equal(await textOf(page, "hostPass"), "333-444");
      b = await buttons(page);
      assert.equal(b.btnStart.visible, false);
      assert.deepEqual(b.btnStop, { visible: true, disabled: false });
      assert.equal(host.callsOf("startHost").length, 2);
    });
  });

  test("stop keeps the values on screen; start shows the new ones", async () => {
    const stop = deferred();
    const host = new FakeHost({
      startHost: [
        { public_id: "123456789", password: "246810" },
        { public_id: "98765432", password: "1357" },
      ],
      stopHost: stop,
    });
    await withPage(host, async (page) => {
      await waitStatus(page, ACTIVE);
      await page.click("#btnStop");
      await host.waitForCalls("stopHost");
      let st = await waitStatus(page, "Paylaşım durduruluyor…");
      assert.equal(st.className, "status");
      assert.equal(st.color, COLORS.plain);
      assert.equal((await buttons(page)).btnStop.disabled, true, "stop is locked while the call runs");

      stop.resolve({ ok: true });
      st = await waitStatus(page, "Paylaşım durduruldu");
      assert.equal(st.color, COLORS.ok);
      let b = await buttons(page);
      assert.equal(b.btnStop.visible, false);
      assert.deepEqual(b.btnStart, { visible: true, disabled: false });
      assert.deepEqual(b.btnCopy, { visible: true, disabled: false });
      assert.equal(await textOf(page, "publicId"), "123-456-789");
      assert.equal(await textOf(page, "hostPass"), "246-810");
      assert.equal(await page.evaluate(() => state.sharing), false);

      await page.click("#btnStart");
      await waitStatus(page, ACTIVE);
      // Short answers are padded in front, as the control process formats them.
      assert.equal(await textOf(page, "publicId"), "098-765-432");
      assert.equal(await textOf(page, "hostPass"), "001-357");
      b = await buttons(page);
      assert.deepEqual(b.btnStop, { visible: true, disabled: false });
      assert.equal(b.btnStart.visible, false);
      assert.deepEqual(host.calls.map((c) => c.name), ["appBoot", "startHost", "stopHost", "startHost"]);
    });
  });

  const stopFailures = [
    { name: "error in the result", answer: { error: "durdurulamadı" }, shown: "durdurulamadı" },
    { name: "rejected call", answer: new Error("köprü kapalı"), shown: "köprü kapalı" },
  ];
  for (const c of stopFailures) {
    test(`a failed stop (${c.name}) shows the error and the stop button again`, async () => {
      const host = new FakeHost({ stopHost: c.answer });
      await withPage(host, async (page) => {
        await waitStatus(page, ACTIVE);
        await page.click("#btnStop");
        await page.waitForFunction(() =>
          document.getElementById("statusLine").classList.contains("err"),
        );
        const st = await statusOf(page);
        assert.ok(st.text.includes(c.shown), `status ${JSON.stringify(st.text)}`);
        assert.equal(st.color, COLORS.err);
        const b = await buttons(page);
        assert.deepEqual(b.btnStop, { visible: true, disabled: false });
        assert.equal(b.btnStart.visible, false);
        assert.equal(await page.evaluate(() => state.sharing), true);
      });
    });
  }
});
