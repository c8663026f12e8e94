// Taobao Business Advisor: reads no data; brings the advisor page up so that the user can capture
// it, and answers "ready" once the signed-in page is there. Evaluated whole on every run, no slot.

function main() {
  const advisorOrigin = "https://" + HOSTS.advisor;
  if (location.protocol === "https:" && location.host === HOSTS.seller) {
    location.assign(advisorOrigin + "/portal/home.htm");
    return { status: "running", phase: "page" };
  }
  if (location.origin !== advisorOrigin || location.pathname === "/custom/login.htm") return { status: "login" };
  if (location.pathname === "/custom/no_permission" || location.pathname.startsWith("/custom/no_permission.")) {
    const code = new URLSearchParams(location.search).get("code");
    if (code === "5810") return { status: "login" };
    if (code === "5902") return { status: "sync_store_unavailable", phase: "profile" };
    return { status: "sync_access", phase: "profile" };
  }
  const text = pageText();
  for (const sign of ["安全验证", "拖动滑块", "扫码登录", "验证码登录", "请输入登录密码"]) {
    if (text.includes(sign)) return { status: "login" };
  }
  const logout = HOSTS.login + "/member/logout.jhtml";
  const signedIn = Array.from(document.querySelectorAll("a[href]")).some((link) => {
    const address = link.getAttribute("href");
    return address.includes(logout) || address === "/custom/logout.htm";
  });
  if (!signedIn) return { status: "running", phase: "page" };
  return { status: "ready" };
}
