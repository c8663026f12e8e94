// Small DOM helpers shared by the frame and the screens. Texts only ever reach the page through
// textContent, never as markup.

export function byId(id) {
  return document.getElementById(id);
}

// A new element with an optional class name and text.
export function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}
