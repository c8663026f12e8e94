"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { makePage, hostsOf } = require("./harness.js");

const HOSTS = hostsOf("taobao");
const ADVISOR = "https://" + HOSTS.advisor;
const SIGNED_IN = '<body><a href="/custom/logout.htm">退出</a><p>生意参谋</p></body>';
const LOGIN_LINK = '<body><a href="https://' + HOSTS.login + '/member/logout.jhtml?f=top">退出</a></body>';

const cases = [
  ["seller centre goes to the advisor", "https://" + HOSTS.seller + "/home", SIGNED_IN, { status: "running", phase: "page" }, [ADVISOR + "/portal/home.htm"]],
  ["another origin", "https://elsewhere.invalid/portal/home.htm", SIGNED_IN, { status: "login" }, []],
  ["advisor over http", "http://" + HOSTS.advisor + "/portal/home.htm", SIGNED_IN, { status: "login" }, []],
  ["advisor sign-in page", ADVISOR + "/custom/login.htm", SIGNED_IN, { status: "login" }, []],
  ["no permission 5810", ADVISOR + "/custom/no_permission?code=5810", SIGNED_IN, { status: "login" }, []],
  ["no permission 5902", ADVISOR + "/custom/no_permission?code=5902", SIGNED_IN, { status: "sync_store_unavailable", phase: "profile" }, []],
  ["no permission other code", ADVISOR + "/custom/no_permission?code=1", SIGNED_IN, { status: "sync_access", phase: "profile" }, []],
  ["no permission without code", ADVISOR + "/custom/no_permission", SIGNED_IN, { status: "sync_access", phase: "profile" }, []],
  ["slider check", ADVISOR + "/portal/home.htm", '<body><a href="/custom/logout.htm">x</a>请拖动滑块</body>', { status: "login" }, []],
  ["security check", ADVISOR + "/portal/home.htm", "<body>安全验证</body>", { status: "login" }, []],
  ["password form", ADVISOR + "/portal/home.htm", "<body>请输入登录密码</body>", { status: "login" }, []],
  ["qr sign-in", ADVISOR + "/portal/home.htm", "<body>扫码登录</body>", { status: "login" }, []],
  ["code sign-in", ADVISOR + "/portal/home.htm", "<body>验证码登录</body>", { status: "login" }, []],
  ["no sign-out link yet", ADVISOR + "/portal/home.htm", '<body><a href="/custom/other.htm">x</a></body>', { status: "running", phase: "page" }, []],
  ["sign-out link on the advisor", ADVISOR + "/portal/home.htm", SIGNED_IN, { status: "ready" }, []],
  ["sign-out link on the login host", ADVISOR + "/portal/home.htm", LOGIN_LINK, { status: "ready" }, []],
];

for (const [name, url, html, expected, navigations] of cases) {
  test(name, () => {
    const page = makePage(url, html);
    assert.deepEqual(page.run("taobao"), expected);
    assert.deepEqual(page.navigations, navigations);
    assert.equal(page.slot(), undefined);
  });
}

test("ready is answered on every run and nothing is kept", () => {
  const page = makePage(ADVISOR + "/portal/home.htm", SIGNED_IN);
  assert.deepEqual(page.run("taobao"), { status: "ready" });
  assert.deepEqual(page.run("taobao"), { status: "ready" });
  assert.equal(page.slot(), undefined);
});
