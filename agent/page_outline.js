// Runs in the page for plan generation: the body of a WebDriver script whose one argument is the request
// page_outline.cpp builds. {outline: {origin, max_elements, name_cut}} asks what a plan may use on the page
// and where its links of the same origin lead; {describe: element, selector} asks what one element is, as
// a recorded step keeps it. The build puts the recorder's extension/lib/selector.js before it, as `Sel`,
// so roles, names and selectors are worked out exactly as the recorder works them out.
const req = arguments[0];
const cut = (s, n) => Array.from(String(s === null || s === undefined ? '' : s)).slice(0, n).join('');

if (req.describe) {
  const el = req.describe;
  return {
    selector: Sel.buildSelector(el, document),
    alternatives: Sel.alternativesOf(el, document, req.selector),
    fingerprint: Sel.fingerprintOf(el, document),
  };
}

const ask = req.outline;
// Roles of the elements a plan acts on or checks, by how much a plan needs them when a page has more
// than the outline may hold: live regions, headings and controls first, then links and pictures, then
// lists and options.
const RANK = {
  status: 0, alert: 0, log: 0, heading: 0, button: 0, textbox: 0, searchbox: 0, combobox: 0, listbox: 0,
  checkbox: 0, radio: 0, slider: 0, spinbutton: 0, switch: 0,
  link: 1, img: 1,
  list: 2, option: 2,
};
// A live region announces what a page says after an action, so it counts even while empty.
function roleOf(el) {
  const role = Sel.roleOf(el);
  if (role === 'status' || role === 'alert' || role === 'log') return role;
  const live = String(el.getAttribute('aria-live') || '').toLowerCase();
  if (live === 'polite') return 'status';
  if (live === 'assertive') return 'alert';
  if (String(el.tagName).toLowerCase() === 'output') return 'status';
  return role;
}
function shown(el) {
  if (typeof el.checkVisibility === 'function' &&
      !el.checkVisibility({ visibilityProperty: true, opacityProperty: true })) return false;
  const style = getComputedStyle(el);
  if (style.display === 'none' || style.visibility !== 'visible') return false;
  const r = el.getBoundingClientRect();
  return r.width > 0 && r.height > 0;
}
// An option has no box of its own: it is usable when its list is shown.
function usable(el, role) {
  if (role === 'status' || role === 'alert' || role === 'log') return true;
  if (role === 'option' && String(el.tagName).toLowerCase() === 'option') {
    const list = el.closest('select');
    return list !== null && shown(list);
  }
  return shown(el);
}

const found = [];
const all = document.body ? document.body.querySelectorAll('*') : [];
for (let i = 0; i < all.length; i++) {
  const el = all[i];
  const role = roleOf(el);
  if (!(role in RANK) || !usable(el, role)) continue;
  const name = Sel.accessibleName(el, document);
  // A picture without a text says nothing a plan can check.
  if (role === 'img' && !name) continue;
  found.push({ at: i, rank: RANK[role], el, role, name });
}
// The most needed ones when there are too many, shown in page order.
const kept = found.slice().sort((a, b) => a.rank - b.rank || a.at - b.at).slice(0, ask.max_elements)
  .sort((a, b) => a.at - b.at);
const elements = kept.map((f) => ({ role: f.role, name: cut(f.name, ask.name_cut), selector: Sel.buildSelector(f.el, document) }));

// Links of the same origin, to follow with a plain GET: no fragments, no downloads.
let origin = '';
try {
  origin = new URL(ask.origin).origin;
} catch (e) {
  origin = '';
}
const links = [];
for (const a of document.querySelectorAll('a[href], area[href]')) {
  if (a.hasAttribute('download')) continue;
  let url;
  try {
    url = new URL(a.getAttribute('href'), document.baseURI);
  } catch (e) {
    continue;
  }
  if ((url.protocol !== 'http:' && url.protocol !== 'https:') || url.origin !== origin) continue;
  url.hash = '';
  if (!links.includes(url.href)) links.push(url.href);
}
return {
  address: location.href,
  same_origin: location.origin === origin,
  path: location.pathname + location.search,
  title: document.title,
  elements,
  found: found.length,
  links,
};
