// The connect form, its input masks, the last-remote card and copying the values.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import {
  COLORS,
  FakeHost,
  buttons,
  deferred,
  launch,
  openPage,
  statusOf,
  textOf,
  waitStatus,
} from "./harness.mjs";

const ACTIVE = "Paylaşım aktif — ID ve şifreyi paylaşın";

const RECORD = {
  public_id: "111-222-333",
  password: "654-321",
  hostname: "muh-pc",
  display_name: "Muhasebe",
  os_info: "linux/amd64",
  connected_at: "2025-03-01T14:05:09+03:00",
};

let browser;
before(async () => {
  browser = await launch();
  await browser.context.grantPermissions(["clipboard-read", "clipboard-write"]);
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

function bootWith(lastRemote) {
  return { installation_id: "inst-1", version: "0.2.5", last_remote: lastRemote };
}

const fields = (page) =>
  page.evaluate(() => ({
    id: document.getElementById("connectId").value,
    pass: document.getElementById("connectPass").value,
  }));

describe("input masks", () => {
  test("typing nine digits groups them and moves on to the password, selected", async () => {
    const host = new FakeHost();
    await withPage(host, async (page) => {
      await waitStatus(page, ACTIVE);
      await page.fill("#connectPass", "111-111");
      await page.click("#connectId");
      for (const [key, shown] of [
        ["1", "1"],
        ["2", "12"],
        ["3", "123"],
        ["4", "123-4"],
        ["x", "123-4"],
        ["5", "123-45"],
        ["6", "123-456"],
        ["7", "123-456-7"],
      ]) {
        await page.keyboard.type(key);
        assert.equal((await fields(page)).id, shown, `after typing ${key}`);
        assert.equal(await page.evaluate(() => document.activeElement.id), "connectId");
      }
      await page.keyboard.type("89");
      const sel = await page.evaluate(() => {
        const p = document.getElementById("connectPass");
        return { focus: document.activeElement.id, start: p.selectionStart, end: p.selectionEnd };
      });
      assert.equal((await fields(page)).id, "123-456-789");
      assert.deepEqual(sel, { focus: "connectPass", start: 0, end: 7 });
      // Typing goes on in the password field and replaces its selected content.
      await page.keyboard.type("6543210");
      assert.deepEqual(await fields(page), { id: "123-456-789", pass: "654-321" });
    });
  });

  const pastes = [
    { field: "#connectPass", text: "12a34", shown: "123-4" },
    { field: "#connectPass", text: "1 2 3 4", shown: "123-4" },
    { field: "#connectPass", text: "9876543", shown: "987-654" },
    { field: "#connectId", text: "12a345b678", shown: "123-456-78" },
    { field: "#connectId", text: "abc", shown: "" },
  ];
  test("pasted text is masked", async (t) => {
    const host = new FakeHost();
    await withPage(host, async (page) => {
      await waitStatus(page, ACTIVE);
      for (const p of pastes) {
        await t.test(`${JSON.stringify(p.text)} into ${p.field} shows ${JSON.stringify(p.shown)}`, async () => {
          await page.fill(p.field, "");
          await page.evaluate((x) => navigator.clipboard.writeText(x), p.text);
          await page.click(p.field);
          await page.keyboard.press("Control+V");
          assert.equal(await page.inputValue(p.field), p.shown);
        });
      }
    });
  });
});

describe("connect", () => {
  const refusals = [
    { name: "password blank", id: "123-456-789", pass: "" },
    { name: "ID blank", id: "", pass: "654-321" },
    { name: "both blank", id: "", pass: "" },
    { name: "password only blanks", id: "123-456-789", pass: "   " },
  ];
  test("an empty field refuses the submission and calls nothing", async (t) => {
    const host = new FakeHost();
    await withPage(host, async (page) => {
      await waitStatus(page, ACTIVE);
      for (const r of refusals) {
        await t.test(r.name, async () => {
          await page.evaluate(
            ({ id, pass }) => {
              setStatus("");
              document.getElementById("connectId").value = id;
              document.getElementById("connectPass").value = pass;
            },
            { id: r.id, pass: r.pass },
          );
          await page.click("#btnConnect");
          const st = await waitStatus(page, "ID ve şifre gerekli");
          assert.equal(st.className, "status err");
          assert.equal(st.color, COLORS.err);
        });
      }
      assert.equal(host.callsOf("connectRemote").length, 0);
    });
  });

  test("Enter sends both texts trimmed with their dashes and shows the card", async () => {
    const connect = deferred();
    const host = new FakeHost({ connectRemote: connect });
    await withPage(host, async (page) => {
      await waitStatus(page, ACTIVE);
      const url = page.url();
      await page.evaluate(() => {
        document.getElementById("connectId").value = " 123-456-789 ";
      });
      await page.fill("#connectPass", "654321");
      await page.press("#connectPass", "Enter");
      await host.waitForCalls("connectRemote");
      assert.deepEqual(host.callsOf("connectRemote")[0].args, ["123-456-789", "654-321"]);
      const st = await waitStatus(page, "Bağlanıyor…");
      assert.equal(st.color, COLORS.plain);
      assert.equal((await buttons(page)).btnConnect.disabled, true);
      // A second Enter while the call runs does not start another one.
      await page.press("#connectPass", "Enter");

      connect.resolve({
        session_id: "s-1",
        last_remote: { ...RECORD, public_id: "123-456-789", password: "654-321" },
      });
      const done = await waitStatus(page, "Uzak ekran açılıyor… · Muhasebe");
      assert.equal(done.color, COLORS.ok);
      assert.equal((await buttons(page)).btnConnect.disabled, false);
      assert.equal(page.url(), url, "the form never navigates");
      assert.equal(host.callsOf("connectRemote").length, 1);
      assert.equal(await textOf(page, "lastRemoteName"), "Muhasebe · muh-pc");
      assert.equal(await textOf(page, "lastRemoteMeta"), "ID 123-456-789 · linux/amd64");
    });
  });

  const names = [
    { name: "display name", rec: { ...RECORD }, shown: "Muhasebe" },
    { name: "host name", rec: { ...RECORD, display_name: "" }, shown: "muh-pc" },
    { name: "typed ID", rec: { ...RECORD, display_name: "", hostname: "" }, shown: "222-333-444" },
    { name: "typed ID without a record", rec: undefined, shown: "222-333-444" },
  ];
  test("a started viewer is named by the record or the typed ID", async (t) => {
    const host = new FakeHost();
    await withPage(host, async (page) => {
      await waitStatus(page, ACTIVE);
      for (const n of names) {
        await t.test(n.name, async () => {
          host.script({ connectRemote: { session_id: "s-2", last_remote: n.rec } });
          await page.evaluate(() => setStatus(""));
          await page.fill("#connectId", "222333444");
          await page.fill("#connectPass", "555666");
          await page.click("#btnConnect");
          const st = await waitStatus(page, `Uzak ekran açılıyor… · ${n.shown}`);
          assert.equal(st.className, "status ok");
        });
      }
    });
  });

  test("a failed connect shows the error and frees the button", async () => {
    const host = new FakeHost({
      connectRemote: { error: "session/connect: 403 Forbidden: şifre hatalı" },
    });
    await withPage(host, async (page) => {
      await waitStatus(page, ACTIVE);
      await page.fill("#connectId", "123456789");
      await page.fill("#connectPass", "000000");
      await page.click("#btnConnect");
      const st = await waitStatus(page, "session/connect: 403 Forbidden: şifre hatalı");
      assert.equal(st.color, COLORS.err);
      assert.equal((await buttons(page)).btnConnect.disabled, false);
      assert.equal(await page.isVisible("#lastRemoteBox"), false);
    });
  });
});

describe("last remote card", () => {
  const cases = [
    { dn: "Muhasebe", hn: "muh-pc", name: "Muhasebe · muh-pc" },
    { dn: "muh-pc", hn: "muh-pc", name: "muh-pc" },
    { dn: "", hn: "muh-pc", name: "muh-pc" },
    { dn: "Muhasebe", hn: "", name: "Muhasebe" },
    { dn: "", hn: "", name: "Uzak PC" },
    { dn: "  Kasa  ", hn: "", name: "Kasa" },
    { dn: "<b>x</b>", hn: "", name: "<b>x</b>" },
  ];
  const lines = [
    {
      name: "a date in Turkish short form",
      rec: { ...RECORD },
      meta: "ID 111-222-333 · linux/amd64",
      when: "Son bağlantı: 1.03.2025 14:05",
    },
    {
      name: "a UTC time in local time",
      rec: { ...RECORD, connected_at: "2025-12-31T21:30:00Z" },
      meta: "ID 111-222-333 · linux/amd64",
      when: "Son bağlantı: 1.01.2026 00:30",
    },
    {
      name: "a text that is no date, unchanged",
      rec: { ...RECORD, os_info: "", connected_at: "dün akşam" },
      meta: "ID 111-222-333",
      when: "Son bağlantı: dün akşam",
    },
    {
      name: "a bare number, unchanged",
      rec: { ...RECORD, connected_at: "12" },
      meta: "ID 111-222-333 · linux/amd64",
      when: "Son bağlantı: 12",
    },
    {
      name: "no time",
      rec: { ...RECORD, connected_at: "" },
      meta: "ID 111-222-333 · linux/amd64",
      when: "",
    },
  ];
  test("the card's lines", async (t) => {
    const host = new FakeHost();
    await withPage(host, async (page) => {
      await waitStatus(page, ACTIVE);
      const show = async (rec) => {
        await page.evaluate((r) => {
          document.getElementById("connectId").value = "";
          document.getElementById("connectPass").value = "";
          applyLastRemote(r);
        }, rec);
      };
      for (const c of cases) {
        await t.test(`name line for display ${JSON.stringify(c.dn)} and host ${JSON.stringify(c.hn)}`, async () => {
          await show({ ...RECORD, display_name: c.dn, hostname: c.hn });
          assert.equal(await page.isVisible("#lastRemoteBox"), true);
          assert.equal(await textOf(page, "lastRemoteName"), c.name);
          assert.equal(await page.evaluate(() => document.querySelector("#lastRemoteName b")), null);
        });
      }
      for (const l of lines) {
        await t.test(`small lines with ${l.name}`, async () => {
          await show(l.rec);
          assert.equal(await textOf(page, "lastRemoteMeta"), l.meta);
          assert.equal(await textOf(page, "lastRemoteWhen"), l.when);
          const card = await textOf(page, "lastRemoteBox");
          assert.ok(!card.includes("654-321") && !card.includes("654321"), "the card shows no password");
        });
      }
      for (const rec of [null, { ...RECORD, public_id: "" }]) {
        await t.test(`no card for ${JSON.stringify(rec)}`, async () => {
          await show(RECORD);
          await show(rec);
          assert.equal(await page.isVisible("#lastRemoteBox"), false);
          assert.deepEqual(await fields(page), { id: "", pass: "" });
          assert.deepEqual(await page.evaluate(() => state.lastRemote), rec);
        });
      }
    });
  });

  test("no card when the start brings no record", async () => {
    const host = new FakeHost({ appBoot: bootWith(undefined) });
    await withPage(host, async (page) => {
      await waitStatus(page, ACTIVE);
      assert.equal(await page.isVisible("#lastRemoteBox"), false);
      assert.deepEqual(await fields(page), { id: "", pass: "" });
    });
  });

  test("at load an empty form is filled from the record", async () => {
    const host = new FakeHost({ appBoot: bootWith(RECORD) });
    await withPage(host, async (page) => {
      await waitStatus(page, ACTIVE);
      assert.deepEqual(await fields(page), { id: "111-222-333", pass: "654-321" });
    });
  });

  test("what the user typed before the record arrived is kept", async () => {
    const boot = deferred();
    const host = new FakeHost({ appBoot: boot });
    await withPage(host, async (page) => {
      await host.waitForCalls("appBoot");
      await page.fill("#connectId", "555");
      boot.resolve(bootWith(RECORD));
      await waitStatus(page, ACTIVE);
      assert.deepEqual(await fields(page), { id: "555", pass: "654-321" });
    });
  });

  test("a record without a password leaves the password field empty", async () => {
    const host = new FakeHost({ appBoot: bootWith({ ...RECORD, password: "" }) });
    await withPage(host, async (page) => {
      await waitStatus(page, ACTIVE);
      assert.deepEqual(await fields(page), { id: "111-222-333", pass: "" });
    });
  });

  test("the card's button overwrites the form", async () => {
    const host = new FakeHost({ appBoot: bootWith(RECORD) });
    await withPage(host, async (page) => {
      await waitStatus(page, ACTIVE);
      await page.fill("#connectId", "999888777");
      await page.fill("#connectPass", "");
      await page.click("#btnFillLast");
      const st = await waitStatus(page, "Son uzak bilgisayar bilgileri forma yazıldı");
      assert.equal(st.color, COLORS.ok);
      assert.deepEqual(await fields(page), { id: "111-222-333", pass: "654-321" });
    });
  });

  test("a connect replaces the card with the new record", async () => {
    const host = new FakeHost({
      appBoot: bootWith(RECORD),
      connectRemote: {
        session_id: "s-3",
        last_remote: {
          public_id: "444-555-666",
          password: "111-222",
          hostname: "depo",
          display_name: "",
          os_info: "",
          connected_at: "",
        },
      },
    });
    await withPage(host, async (page) => {
      await waitStatus(page, ACTIVE);
      await page.fill("#connectId", "444555666");
      await page.fill("#connectPass", "111222");
      await page.click("#btnConnect");
      await waitStatus(page, "Uzak ekran açılıyor… · depo");
      assert.equal(await textOf(page, "lastRemoteName"), "depo");
      assert.equal(await textOf(page, "lastRemoteMeta"), "ID 444-555-666");
      assert.equal(await textOf(page, "lastRemoteWhen"), "");
      await page.fill("#connectId", "");
      await page.click("#btnFillLast");
      assert.deepEqual(await fields(page), { id: "444-555-666", pass: "111-222" });
    });
  });
});

describe("copy", () => {
  test("copies the three lines to the clipboard", async () => {
    const host = new FakeHost();
    await withPage(host, async (page) => {
      await waitStatus(page, ACTIVE);
      await page.evaluate(() => navigator.clipboard.writeText("önceki"));
      await page.click("#btnCopy");
      const st = await waitStatus(page, "ID ve şifre panoya kopyalandı");
      assert.equal(st.color, COLORS.ok);
      const clip = await page.evaluate(() => navigator.clipboard.readText());
      assert.equal(clip, "Norvanta Remote\nID: 123-456-789\nŞifre: 246-810");
    });
  });

  test("before any ID is known copying does nothing", async () => {
    const host = new FakeHost({ startHost: { error: "kapalı" } });
    await withPage(host, async (page) => {
      await waitStatus(page, "kapalı");
      await page.evaluate(() => navigator.clipboard.writeText("önceki"));
      assert.equal((await buttons(page)).btnCopy.disabled, true);
      await page.evaluate(() => copyCreds());
      assert.equal((await statusOf(page)).text, "kapalı");
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "önceki");
    });
  });

  test("a refused clipboard shows Kopyalanamadı", async () => {
    const host = new FakeHost();
    const init = () => {
      Object.defineProperty(Navigator.prototype, "clipboard", {
        get: () => ({ writeText: () => Promise.reject(new Error("denied")) }),
      });
      Document.prototype.execCommand = () => false;
    };
    await withPage(
      host,
      async (page) => {
        await waitStatus(page, ACTIVE);
        await page.click("#btnCopy");
        const st = await waitStatus(page, "Kopyalanamadı");
        assert.equal(st.className, "status err");
        assert.equal(st.color, COLORS.err);
      },
      { init },
    );
  });
});

describe("look", () => {
  test("the page's fonts, colours and sizes, with no network contact", async () => {
    const host = new FakeHost({ appBoot: bootWith(RECORD) });
    await withPage(host, async (page, { requests }) => {
      await waitStatus(page, ACTIVE);
      const look = await page.evaluate(async () => {
        const cs = (sel) => getComputedStyle(document.querySelector(sel));
        await document.fonts.ready;
        const loaded = {};
        for (const f of ['400 14px "Sora"', '700 28px "Sora"', '600 28px "IBM Plex Mono"', '500 14px "IBM Plex Mono"']) {
          const faces = await document.fonts.load(f, "Şifre ğüİı 0123");
          loaded[f] = faces.length > 0 && faces.every((x) => x.status === "loaded");
        }
        const id = cs("#publicId");
        const pass = cs("#hostPass");
        const brand = cs(".brand-name");
        const body = cs("body");
        const panel = cs(".panel");
        const primary = cs("#btnConnect");
        const danger = cs("#btnStop");
        const ghost = cs("#btnCopy");
        const card = cs("#lastRemoteBox");
        const cardTitle = cs(".last-title");
        const input = cs("#connectId");
        const d = document.documentElement;
        return {
          loaded,
          lang: d.lang,
          title: document.title,
          scrolls: d.scrollHeight > d.clientHeight || d.scrollWidth > d.clientWidth,
          bodyOverflow: body.overflow,
          bodyFont: body.fontFamily.split(",")[0].trim().replaceAll('"', ""),
          body: [body.paddingTop, body.paddingRight, body.paddingBottom, body.paddingLeft, body.rowGap],
          id: [id.fontSize, id.fontWeight, id.letterSpacing, id.color, id.fontFamily.split(",")[0].trim().replaceAll('"', "")],
          pass: [pass.fontSize, pass.fontWeight, pass.color],
          brand: [brand.fontSize, brand.fontWeight],
          accent: cs(".brand-name .accent").color,
          panel: [panel.borderTopLeftRadius, panel.paddingTop, panel.rowGap, panel.backdropFilter],
          mainGap: cs("main").columnGap,
          primary: [primary.fontSize, primary.fontWeight, primary.borderTopLeftRadius, primary.paddingTop, primary.paddingLeft, primary.color, primary.backgroundImage],
          danger: [danger.color, danger.backgroundImage],
          ghost: [ghost.color, ghost.backgroundColor, ghost.borderTopColor],
          card: [card.borderTopColor, card.backgroundColor, card.borderTopLeftRadius],
          cardTitle: [cardTitle.fontSize, cardTitle.color, cardTitle.textTransform],
          input: [input.backgroundColor, input.borderTopLeftRadius, input.fontSize, input.fontFamily.split(",")[0].trim().replaceAll('"', "")],
          inputs: ["connectId", "connectPass"].map((i) => {
            const e = document.getElementById(i);
            return [e.inputMode, e.autocomplete, e.placeholder, e.maxLength];
          }),
        };
      });
      assert.deepEqual(look.loaded, {
        '400 14px "Sora"': true,
        '700 28px "Sora"': true,
        '600 28px "IBM Plex Mono"': true,
        '500 14px "IBM Plex Mono"': true,
      });
      assert.equal(look.lang, "tr");
      assert.equal(look.title, "Norvanta Remote");
      assert.equal(look.scrolls, false, "the body never scrolls at the window's size");
      assert.equal(look.bodyOverflow, "hidden");
      assert.equal(look.bodyFont.replaceAll('"', ""), "Sora");
      assert.deepEqual(look.body, ["28px", "32px", "20px", "32px", "22px"]);
      assert.deepEqual(look.id, ["28px", "600", "2.24px", "rgb(232, 238, 247)", "IBM Plex Mono"]);
      assert.deepEqual(look.pass, ["24px", "600", "rgb(94, 200, 255)"]);
      assert.deepEqual(look.brand, ["28px", "700"]);
      assert.equal(look.accent, "rgb(45, 212, 191)");
      assert.deepEqual(look.panel, ["22px", "22px", "16px", "blur(16px)"]);
      assert.equal(look.mainGap, "18px");
      assert.deepEqual(look.primary, [
        "13px",
        "600",
        "12px",
        "12px",
        "16px",
        "rgb(4, 47, 46)",
        "linear-gradient(135deg, rgb(45, 212, 191), rgb(20, 184, 166))",
      ]);
      assert.deepEqual(look.danger, [
        "rgb(255, 255, 255)",
        "linear-gradient(135deg, rgb(239, 68, 68), rgb(185, 28, 28))",
      ]);
      assert.deepEqual(look.ghost, ["rgb(143, 160, 184)", "rgba(0, 0, 0, 0)", "rgba(232, 238, 247, 0.1)"]);
      assert.deepEqual(look.card, ["rgba(255, 152, 0, 0.35)", "rgba(255, 152, 0, 0.08)", "14px"]);
      assert.deepEqual(look.cardTitle, ["11px", "rgb(255, 179, 71)", "uppercase"]);
      assert.deepEqual(look.input, ["rgba(0, 0, 0, 0.25)", "12px", "14px", "IBM Plex Mono"]);
      // A focused input gets the teal border and halo once its transition has run.
      await page.focus("#connectId");
      await page.waitForFunction(() => {
        const f = getComputedStyle(document.getElementById("connectId"));
        return (
          f.borderTopColor === "rgb(45, 212, 191)" &&
          /rgba\(45, 212, 191, 0\.25\) 0px 0px 0px 3px/.test(f.boxShadow)
        );
      });
      assert.deepEqual(look.inputs, [
        ["numeric", "off", "999-999-999", 11],
        ["numeric", "off", "999-999", 7],
      ]);
      const outside = requests.filter((u) => !u.startsWith("file:") && !u.startsWith("data:"));
      assert.deepEqual(outside, [], "the page contacts nothing outside");
    });
  });

  test("a disabled button is drawn at 45 % opacity", async () => {
    const host = new FakeHost({ startHost: deferred() });
    await withPage(host, async (page) => {
      await host.waitForCalls("startHost");
      const o = await page.evaluate(() => [
        getComputedStyle(document.getElementById("btnStart")).opacity,
        getComputedStyle(document.getElementById("btnConnect")).opacity,
      ]);
      assert.deepEqual(o, ["0.45", "1"]);
    });
  });
});
