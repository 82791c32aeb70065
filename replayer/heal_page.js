// Runs in the page when a step's selector finds nothing, or to check the element it found: the body of
// a WebDriver script whose one argument is the request that step_heal.cpp builds ({alternatives,
// fingerprint, need, described, hosts}, and for a check {found, compare_text}). It runs in the document
// of the step's frame; `hosts` are the shadow hosts of a selector that steps into shadow roots, and the
// search, the alternatives and the selectors it answers are those of the last host's open shadow root.
// The build puts the recorder's extension/lib/selector.js and lib/steps.js before it, as `Sel` and
// `Steps`, so that roles, names, texts, places and kinds are worked out here exactly as the recorder
// worked them out when it recorded the step: a recorded element always agrees with its own fingerprint.
const req = arguments[0];
// The document or shadow root the step's selector searches last: the found element's own, else the one
// its hosts lead to.
function searchRoot() {
  if (req.found) return req.found.getRootNode();
  let root = document;
  for (const h of req.hosts || []) {
    let host = null;
    try {
      host = root.querySelector(h);
    } catch (e) {
      host = null;
    }
    if (!host) return "the shadow host '" + h + "' is not in the page";
    if (!host.shadowRoot) return "no open shadow root on '" + h + "'";
    root = host.shadowRoot;
  }
  return root;
}
const scope = searchRoot();
if (typeof scope === 'string') return { refused: scope };
const low = (s) => String(s === null || s === undefined ? '' : s).replace(/\s+/g, ' ').trim().toLowerCase();
const tagOf = (el) => String(el.tagName || '').toLowerCase();
const nameOf = (el) => Sel.accessibleName(el, scope);
function shown(el) {
  if (!el.isConnected) return false;
  if (typeof el.checkVisibility === 'function' &&
      !el.checkVisibility({ visibilityProperty: true, opacityProperty: true })) return false;
  const style = getComputedStyle(el);
  if (style.display === 'none' || style.visibility !== 'visible') return false;
  const r = el.getBoundingClientRect();
  return r.width > 0 && r.height > 0;
}
const usable = (el) => req.need === 'present' || (shown(el) && (req.need !== 'clickable' || !el.matches(':disabled')));
const fp = req.fingerprint;
// The recorded name and text that tell the element apart. A step that reads or writes the element's text
// (an assertion, typing) leaves the text out, and with it a name that is only that text: a changed text is
// what an assertion is there to catch.
function wordsOf(f, withText) {
  const name = low(f.name), text = low(f.text);
  if (withText) return { name, text };
  return { name: name === text ? '' : name, text: '' };
}
// Why the element is not the recorded one, or '' when it agrees on what matters. A check of the element a
// selector found (`check`) compares the place where nothing else tells it apart; a heal refuses instead.
function differs(el, strong, check) {
  if (!fp) return '';
  const now = Sel.fingerprintOf(el, scope);
  if (fp.tag && low(fp.tag) !== now.tag) return 'it is <' + now.tag + '>, not <' + low(fp.tag) + '>';
  if (typeof fp.role === 'string' && low(fp.role) !== now.role) return "its role is '" + now.role + "', not '" + low(fp.role) + "'";
  if (now.tag === 'input' && typeof fp.type === 'string' && low(fp.type) !== now.type)
    return "its type is '" + now.type + "', not '" + low(fp.type) + "'";
  // An id or test attribute the developers kept says who it is; a weaker match must read the same.
  if (strong) return '';
  const { name, text } = wordsOf(fp, !check || req.compare_text !== false);
  if (name && low(now.name) === name) return '';
  if (text && low(now.text) === text) return '';
  if (!name && !text) {
    if (!check) return 'nothing was recorded to compare its name or text with';
    const place = low(fp.place);
    return place && low(now.place) !== place ? "it is in the '" + now.place + "'" : '';
  }
  return "it reads '" + (now.name || now.text) + "'";
}
// The element in a person's words: its kind as the recorder's step descriptions name it, then its name or
// text, or, with neither, where it is: "a label 'Mark all as complete'", "a label in the todo list".
function describe(f, withText) {
  const attrs = f.attributes && typeof f.attributes === 'object' ? f.attributes : {};
  const kind = Steps.elementKind({ tag: f.tag, type: f.type, role: f.role, href: attrs.href || '', text: f.text });
  const words = wordsOf(f, withText);
  // The words as shown, not lower-cased.
  const shown = words.name ? f.name : words.text ? f.text : '';
  const where = Steps.normalizeText(f.place);
  return (/^[aeiou]/.test(kind) ? 'an ' : 'a ') + kind +
    (shown ? " '" + Steps.cut(shown, 50) + "'" : where ? ' in the ' + where : '');
}
// True when the element carries an id, or a test attribute or name that only it has, as recorded.
function identified(el) {
  const attrs = fp.attributes && typeof fp.attributes === 'object' ? fp.attributes : {};
  if (typeof attrs.id === 'string' && attrs.id && el.id === attrs.id) return true;
  for (const a of Sel.TEST_ATTRIBUTES.concat(['name'])) {
    const v = attrs[a];
    if (typeof v === 'string' && v && el.getAttribute(a) === v && Sel.findsOnly(scope, '[' + a + '=' + Sel.cssString(v) + ']', el))
      return true;
  }
  return false;
}
const all = () => Array.from(scope.querySelectorAll(scope === document ? 'body *' : '*'));
function locate(alt) {
  if (alt.by === 'role') return all().filter((el) => Sel.roleOf(el) === low(alt.role) && low(nameOf(el)) === low(alt.name));
  try {
    if (alt.by === 'text') return Array.from(scope.querySelectorAll(alt.tag || '*')).filter((el) => low(Sel.visibleTextOf(el)) === low(alt.text));
    return Array.from(scope.querySelectorAll(alt.selector));
  } catch (e) {
    return null;
  }
}
const STRONG = ['id', 'data-testid', 'name'];
function label(alt) {
  if (alt.by === 'role') return 'role ' + alt.role + " named '" + alt.name + "'";
  if (alt.by === 'text') return '<' + (alt.tag || '*') + "> reading '" + alt.text + "'";
  if (alt.by === 'description') return (alt.roles || []).join('/') + " named '" + alt.name + "'";
  return alt.selector;
}
const tried = [];
// The element the step's selector found, which no heal may settle on again.
const refusedElement = req.found || null;
// The heal by one locator; null to go on with the next.
function attempt(alt, found) {
  const what = label(alt);
  if (found === null) {
    tried.push(what + ' (not valid)');
    return null;
  }
  const live = found.filter(usable);
  if (live.length === 0) {
    tried.push(what + (found.length ? ' (not ' + (req.need === 'clickable' ? 'clickable' : 'shown') + ')' : ''));
    return null;
  }
  if (live.length > 1) return { refused: 'ambiguous: ' + live.length + ' elements match ' + what };
  const el = live[0];
  if (el === refusedElement) return { refused: what + ' finds the element the selector found' };
  const why = differs(el, STRONG.includes(alt.by), false);
  if (why) return { refused: what + ' finds another element: ' + why };
  // The selector the recorder would record for the element now.
  const css = typeof alt.selector === 'string' && found.length === 1 ? alt.selector : Sel.buildSelector(el, scope);
  return { element: el, to: css, by: alt.by };
}
const locators = (req.alternatives || []).filter((a) => a && typeof a === 'object');
if (fp) {
  const attrs = fp.attributes && typeof fp.attributes === 'object' ? fp.attributes : {};
  const tag = low(fp.tag) || '*';
  if (typeof attrs.id === 'string' && attrs.id) locators.push({ by: 'id', selector: '#' + Sel.cssEscape(attrs.id) });
  for (const a of Sel.TEST_ATTRIBUTES)
    if (typeof attrs[a] === 'string' && attrs[a]) locators.push({ by: 'data-testid', selector: '[' + a + '=' + Sel.cssString(attrs[a]) + ']' });
  if (typeof attrs.name === 'string' && attrs.name)
    locators.push({ by: 'name', selector: tag + '[name=' + Sel.cssString(attrs.name) + ']' });
  if (fp.role && fp.name) locators.push({ by: 'role', role: fp.role, name: fp.name });
  if (fp.text) locators.push({ by: 'text', tag: fp.tag, text: fp.text });
}
function heal() {
  const seen = new Set();
  for (const alt of locators) {
    const key = label(alt);
    if (seen.has(key)) continue;
    seen.add(key);
    const outcome = attempt(alt, locate(alt));
    if (outcome) return outcome;
  }
  if (req.described && !locators.length && !fp) {
    const d = req.described;
    const roles = d.roles.map(low);
    const found = all().filter((el) => roles.includes(Sel.roleOf(el)) &&
      (low(nameOf(el)) === low(d.name) || low(Sel.visibleTextOf(el)) === low(d.name)));
    const outcome = attempt({ by: 'description', roles: d.roles, name: d.name }, found);
    if (outcome) return outcome;
  }
  return { refused: 'nothing matches: tried ' + (tried.length ? tried.join(', ') : 'nothing') };
}
if (!refusedElement) return heal();
// The check of the element the selector found: it agrees, or it counts as nothing found and the heal
// decides, with both elements described for the step's error.
if (!fp || !differs(refusedElement, identified(refusedElement), true)) return { agrees: true };
return Object.assign(heal(), {
  found: describe(Sel.fingerprintOf(refusedElement, scope), true),
  recorded: describe(fp, req.compare_text !== false),
});
