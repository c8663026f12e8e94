(() => {
  const TABLES = 'table, [role="table"], [role="grid"]';
  const ROWS = 'tr, [role="row"]';
  const HEADER_CELLS = 'th, [role="columnheader"]';
  const DATA_CELLS = 'td, [role="cell"], [role="gridcell"]';
  const COVER_HEADERS = ["作品", "作品名称", "作品信息", "视频名称", "视频信息", "内容标题", "标题", "笔记基础信息", "笔记标题", "笔记名称"];
  const MAX_HEADERS = 32;
  const MAX_ROWS = 200;
  const MAX_TABLES = 20;
  const MAX_CELL = 300;
  const MAX_COVER = 2048;
  // Lengths count UTF-16 code units, as the page does.
  const cut = (text, limit) => String(text).slice(0, limit);
  const visible = (element) =>
    element instanceof HTMLElement &&
    element.getClientRects().length > 0 &&
    getComputedStyle(element).visibility !== "hidden";
  const rendered = (element) => String(element.innerText ?? element.textContent ?? "");
  const cellText = (element) => cut(rendered(element).trim(), MAX_CELL);
  const coverOf = (cell) => {
    if (!cell) return "";
    const image = Array.from(cell.querySelectorAll("img")).find(visible);
    if (!image) return "";
    const source = image.currentSrc || image.getAttribute("src");
    if (typeof source !== "string" || source.length > MAX_COVER) return "";
    let address;
    try {
      address = new URL(source);
    } catch {
      return "";
    }
    if (address.protocol !== "https:" || address.username !== "" || address.password !== "") return "";
    return source;
  };
  const readTable = (element) => {
    const rows = Array.from(element.querySelectorAll(ROWS)).filter(visible);
    const heading = rows.find((row) => row.querySelector(HEADER_CELLS) !== null);
    if (!heading) return null;
    const headers = Array.from(heading.querySelectorAll(HEADER_CELLS)).map(cellText);
    if (headers.length === 0 || headers.length > MAX_HEADERS) return null;
    const kept = rows
      .filter((row) => row !== heading && row.querySelector(HEADER_CELLS) === null)
      .slice(0, MAX_ROWS)
      .map((row) => Array.from(row.querySelectorAll(DATA_CELLS)))
      .filter((cells) => cells.length === headers.length);
    if (kept.length === 0) return null;
    const table = { headers, rows: kept.map((cells) => cells.map(cellText)) };
    const coverColumn = headers.findIndex((header) => COVER_HEADERS.includes(header.replace(/\s+/g, "")));
    if (coverColumn >= 0) {
      const covers = kept.map((cells) => coverOf(cells[coverColumn]));
      if (covers.some((cover) => cover !== "")) table.covers = covers;
    }
    return table;
  };
  const tables = [];
  const seen = new Set();
  for (const element of document.querySelectorAll(TABLES)) {
    if (tables.length >= MAX_TABLES) break;
    if (!visible(element)) continue;
    if (element.parentElement && element.parentElement.closest(TABLES)) continue;
    const table = readTable(element);
    if (!table) continue;
    const text = JSON.stringify(table);
    if (seen.has(text)) continue;
    seen.add(text);
    tables.push(table);
  }
  return {
    url: String(location.href),
    title: cut(document.title, 200),
    text: cut(document.body ? rendered(document.body) : "", 100000),
    tables,
  };
})()
