#include "replayer/step_heal.hpp"

#include <cctype>
#include <memory>
#include <regex>

#include "core/json.hpp"
#include "core/unicode.hpp"

namespace smoke {

// Runs in the page. Roles, names and texts are worked out as the recorder works them out when it
// records a fingerprint, so that a recorded element agrees with itself.
const std::string_view HEAL_SCRIPT = R"JS(
const req = arguments[0];
const norm = (s) => String(s === null || s === undefined ? '' : s).replace(/\s+/g, ' ').trim();
const low = (s) => norm(s).toLowerCase();
const cut = (s, n) => Array.from(norm(s)).slice(0, n).join('');
const TEST_ATTRIBUTES = ['data-testid', 'data-test', 'data-test-id', 'data-cy', 'data-qa'];
const FIELD_TAGS = ['input', 'textarea', 'select'];
const NAME_FROM_CONTENT = ['button', 'link', 'heading', 'tab', 'menuitem', 'option', 'cell', 'columnheader',
  'checkbox', 'radio', 'switch', 'listitem', 'treeitem'];
const tagOf = (el) => String(el.tagName || '').toLowerCase();
const typeOf = (el) => tagOf(el) === 'input' ? String(el.type || 'text').toLowerCase()
  : String(el.getAttribute('type') || '').toLowerCase();
function roleOf(el) {
  const explicit = low(el.getAttribute('role')).split(' ')[0];
  if (explicit) return explicit;
  const t = tagOf(el), ty = typeOf(el);
  if (t === 'button' || t === 'summary') return 'button';
  if ((t === 'a' || t === 'area') && el.hasAttribute('href')) return 'link';
  if (t === 'input') {
    if (['button', 'submit', 'reset', 'image'].includes(ty)) return 'button';
    if (ty === 'checkbox' || ty === 'radio') return ty;
    if (ty === 'range') return 'slider';
    if (ty === 'number') return 'spinbutton';
    if (ty === 'search') return 'searchbox';
    if (ty === 'hidden') return '';
    return 'textbox';
  }
  if (t === 'textarea') return 'textbox';
  if (t === 'select') return el.multiple || el.size > 1 ? 'listbox' : 'combobox';
  if (/^h[1-6]$/.test(t)) return 'heading';
  if (t === 'img') return el.getAttribute('alt') === '' ? 'presentation' : 'img';
  const implicit = { option: 'option', li: 'listitem', ul: 'list', ol: 'list', nav: 'navigation', main: 'main',
    table: 'table', tr: 'row', td: 'cell', th: 'columnheader', dialog: 'dialog', p: 'paragraph', form: 'form' };
  return implicit[t] || '';
}
const shownText = (el) => norm(typeof el.innerText === 'string' ? el.innerText : el.textContent);
function nameOf(el) {
  const ids = norm(el.getAttribute('aria-labelledby')).split(' ').filter(Boolean);
  const byIds = norm(ids.map((id) => document.getElementById(id)).filter(Boolean).map(shownText).join(' '));
  if (byIds) return cut(byIds, 100);
  const label = norm(el.getAttribute('aria-label'));
  if (label) return cut(label, 100);
  const t = tagOf(el), ty = typeOf(el);
  if (t === 'input' && ['button', 'submit', 'reset'].includes(ty))
    return cut(el.value || (ty === 'submit' ? 'Submit' : ty === 'reset' ? 'Reset' : ''), 100);
  if (t === 'img' || (t === 'input' && ty === 'image')) return cut(el.getAttribute('alt'), 100);
  if (FIELD_TAGS.includes(t)) {
    const labels = el.labels ? norm(Array.from(el.labels).map(shownText).join(' ')) : '';
    if (labels) return cut(labels, 100);
    return cut(el.getAttribute('placeholder') || el.getAttribute('title'), 100);
  }
  if (NAME_FROM_CONTENT.includes(roleOf(el))) {
    const content = shownText(el);
    if (content) return cut(content, 100);
  }
  return cut(el.getAttribute('title'), 100);
}
const textOf = (el) => FIELD_TAGS.includes(tagOf(el)) ? '' : cut(shownText(el), 100);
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
function stableToken(token) {
  if (typeof token !== 'string' || token.length === 0 || token.length > 60 || /\s/.test(token)) return false;
  if (/\d{3,}/.test(token) || /^[:]|:$/.test(token) || /[0-9a-f]{8}-?[0-9a-f]{4}/i.test(token)) return false;
  return !/^(ember|react-|radix-|headlessui-|mui-|rc-|__|yui_|ext-gen|gwt-|jsx-|css-|sc-)/i.test(token);
}
const quote = (v) => '"' + String(v).replace(/\\/g, '\\\\').replace(/"/g, '\\"').replace(/\n/g, '\\a ') + '"';
function findsOnly(selector, el) {
  try {
    const found = document.querySelectorAll(selector);
    return found.length === 1 && found[0] === el;
  } catch (e) {
    return false;
  }
}
// A CSS selector that finds the element and nothing else now, the way the recorder would choose one.
function uniqueCss(el) {
  const own = [];
  if (el.id && stableToken(el.id)) own.push('#' + CSS.escape(el.id));
  for (const a of TEST_ATTRIBUTES) if (el.getAttribute(a)) own.push('[' + a + '=' + quote(el.getAttribute(a)) + ']');
  if (el.getAttribute('name')) own.push(tagOf(el) + '[name=' + quote(el.getAttribute('name')) + ']');
  if (el.getAttribute('aria-label')) own.push(tagOf(el) + '[aria-label=' + quote(el.getAttribute('aria-label')) + ']');
  for (const s of own) if (findsOnly(s, el)) return s;
  let chain = '';
  for (let cur = el; cur && cur.nodeType === 1; cur = cur.parentElement) {
    const t = tagOf(cur);
    if (t === 'html') return 'html > ' + chain;
    if (cur !== el && cur.id && stableToken(cur.id)) {
      const anchored = '#' + CSS.escape(cur.id) + ' > ' + chain;
      if (findsOnly(anchored, el)) return anchored;
    }
    let step = t;
    const parent = cur.parentElement;
    if (parent) {
      const same = Array.from(parent.children).filter((c) => c.tagName === cur.tagName);
      if (same.length > 1) step += ':nth-of-type(' + (same.indexOf(cur) + 1) + ')';
    }
    chain = chain ? step + ' > ' + chain : step;
    if (findsOnly(chain, el)) return chain;
  }
  return chain;
}
const fp = req.fingerprint;
// Why the element is not the recorded one, or '' when it agrees on what matters.
function differs(el, strong) {
  if (!fp) return '';
  if (fp.tag && low(fp.tag) !== tagOf(el)) return 'it is <' + tagOf(el) + '>, not <' + low(fp.tag) + '>';
  if (typeof fp.role === 'string' && low(fp.role) !== roleOf(el))
    return "its role is '" + roleOf(el) + "', not '" + low(fp.role) + "'";
  if (tagOf(el) === 'input' && typeof fp.type === 'string' && low(fp.type) !== typeOf(el))
    return "its type is '" + typeOf(el) + "', not '" + low(fp.type) + "'";
  // An id or test attribute the developers kept says who it is; a weaker match must read the same.
  if (strong) return '';
  const name = low(fp.name), text = low(fp.text);
  if (name && low(nameOf(el)) === name) return '';
  if (text && low(textOf(el)) === text) return '';
  if (!name && !text) return 'nothing was recorded to compare its name or text with';
  return "it reads '" + (nameOf(el) || textOf(el)) + "'";
}
const all = () => Array.from(document.querySelectorAll('body *'));
function locate(alt) {
  if (alt.by === 'role') return all().filter((el) => roleOf(el) === low(alt.role) && low(nameOf(el)) === low(alt.name));
  if (alt.by === 'text') {
    try {
      return Array.from(document.querySelectorAll(alt.tag || '*')).filter((el) => low(textOf(el)) === low(alt.text));
    } catch (e) {
      return null;
    }
  }
  try {
    return Array.from(document.querySelectorAll(alt.selector));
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
  const why = differs(el, STRONG.includes(alt.by));
  if (why) return { refused: what + ' finds another element: ' + why };
  const css = typeof alt.selector === 'string' && found.length === 1 ? alt.selector : uniqueCss(el);
  return { element: el, to: css, by: alt.by };
}
const locators = (req.alternatives || []).filter((a) => a && typeof a === 'object');
if (fp) {
  const attrs = fp.attributes && typeof fp.attributes === 'object' ? fp.attributes : {};
  const tag = low(fp.tag) || '*';
  if (typeof attrs.id === 'string' && attrs.id) locators.push({ by: 'id', selector: '#' + CSS.escape(attrs.id) });
  for (const a of TEST_ATTRIBUTES)
    if (typeof attrs[a] === 'string' && attrs[a]) locators.push({ by: 'data-testid', selector: '[' + a + '=' + quote(attrs[a]) + ']' });
  if (typeof attrs.name === 'string' && attrs.name)
    locators.push({ by: 'name', selector: tag + '[name=' + quote(attrs.name) + ']' });
  if (fp.role && fp.name) locators.push({ by: 'role', role: fp.role, name: fp.name });
  if (fp.text) locators.push({ by: 'text', tag: fp.tag, text: fp.text });
}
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
  const found = all().filter((el) => roles.includes(roleOf(el)) &&
    (low(nameOf(el)) === low(d.name) || low(textOf(el)) === low(d.name)));
  const outcome = attempt({ by: 'description', roles: d.roles, name: d.name }, found);
  if (outcome) return outcome;
}
return { refused: 'nothing matches: tried ' + (tried.length ? tried.join(', ') : 'nothing') };
)JS";

namespace {

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

struct Kind {
    const char* words;  // as written in a description, lower case
    std::vector<std::string> roles;
};

// Longer phrases first, so "radio button" is not read as "button".
const std::vector<Kind>& kinds() {
    static const std::vector<Kind> k = {
        {"radio button", {"radio"}},
        {"menu item", {"menuitem"}},
        {"check box", {"checkbox"}},
        {"text field", {"textbox", "searchbox"}},
        {"input field", {"textbox", "searchbox"}},
        {"text box", {"textbox", "searchbox"}},
        {"search box", {"searchbox", "textbox"}},
        {"drop-down", {"combobox", "listbox"}},
        {"dropdown", {"combobox", "listbox"}},
        {"checkbox", {"checkbox"}},
        {"button", {"button"}},
        {"link", {"link"}},
        {"field", {"textbox", "searchbox"}},
        {"input", {"textbox", "searchbox"}},
        {"textbox", {"textbox"}},
        {"tab", {"tab"}},
        {"heading", {"heading"}},
        {"list", {"combobox", "listbox"}},
        {"option", {"option"}},
        {"image", {"img"}},
    };
    return k;
}

// The kind whose words `text` starts with (after white space), if any.
const Kind* kind_at_start(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    std::string rest = text::to_lower(text.substr(i));
    for (const Kind& k : kinds()) {
        std::string_view w = k.words;
        if (rest.compare(0, w.size(), w) != 0) continue;
        if (rest.size() == w.size() || !std::isalnum(static_cast<unsigned char>(rest[w.size()]))) return &k;
    }
    return nullptr;
}

// The kind whose words `text` ends with, allowing "labelled", "named", ... after them.
const Kind* kind_at_end(std::string_view text) {
    static const std::regex tail(R"(([a-z-]+(?: [a-z-]+)?)(?: (?:labell?ed|named|called|titled|reading|with(?: the)? (?:text|label)))?\s*$)",
                                 std::regex::ECMAScript | std::regex::icase);
    std::string lowered = text::to_lower(text);
    std::smatch m;
    if (!std::regex_search(lowered, m, tail)) return nullptr;
    std::string words = m[1].str();
    for (const Kind& k : kinds()) {
        std::string_view w = k.words;
        if (words.size() >= w.size() && words.compare(words.size() - w.size(), w.size(), w) == 0 &&
            (words.size() == w.size() || words[words.size() - w.size() - 1] == ' '))
            return &k;
    }
    return nullptr;
}

// The alternatives worth sending: a list of objects; anything else is left out.
Json alternatives_of(const PlanStep& step) {
    Json out = Json::array();
    const Json* list = step.alternatives.json();
    if (list == nullptr || !list->is_array()) return out;
    for (const Json& a : *list) {
        if (!a.is_object()) continue;
        const Json* by = member(a, "by");
        if (by == nullptr || !by->is_string()) continue;
        out.push_back(a);
    }
    return out;
}

const char* need_name(HealNeed need) {
    switch (need) {
        case HealNeed::present: return "present";
        case HealNeed::visible: return "visible";
        case HealNeed::clickable: return "clickable";
    }
    return "visible";
}

}  // namespace

std::optional<DescribedElement> described_element(std::string_view description) {
    // Curly quotes as people and models write them.
    std::string d = replace_all(replace_all(std::string(description), "\u2018", "'"), "\u2019", "'");
    d = replace_all(replace_all(d, "\u201c", "\""), "\u201d", "\"");
    // A quoted name: "..." anywhere, or '...' that starts after a space and ends before one or a
    // sign, so that "user's" is no quote.
    static const std::regex quoted(R"re("([^"]+)"|(?:^|[\s(])'([^']+)'(?=[\s.,;:!?)]|$))re");
    std::smatch m;
    if (!std::regex_search(d, m, quoted)) return std::nullopt;
    // One name only: a description that quotes two things names no single element.
    std::string after_first = m.suffix().str();
    std::smatch again;
    if (std::regex_search(after_first, again, quoted)) return std::nullopt;
    std::string name = text::collapse_space(m[1].matched ? m[1].str() : m[2].str());
    if (name.empty()) return std::nullopt;
    const Kind* kind = kind_at_start(m.suffix().str());
    if (kind == nullptr) kind = kind_at_end(m.prefix().str());
    if (kind == nullptr) return std::nullopt;
    return DescribedElement{kind->roles, name};
}

FallbackLookup heal_lookup(Browser& session, const PlanStep& step, const std::string& selector, HealNeed need,
                           std::optional<StepHeal>& healed) {
    Json request = Json::object();
    request["alternatives"] = alternatives_of(step);
    const Json* fingerprint = step.fingerprint.json();
    // A fingerprint that names neither tag nor role cannot tell one element from another.
    bool has_fingerprint = fingerprint != nullptr && fingerprint->is_object() &&
                           ((member(*fingerprint, "tag") && is_truthy(*member(*fingerprint, "tag"))) ||
                            (member(*fingerprint, "role") && is_truthy(*member(*fingerprint, "role"))));
    request["fingerprint"] = has_fingerprint ? *fingerprint : Json(nullptr);
    request["need"] = need_name(need);
    request["described"] = nullptr;
    if (request["alternatives"].empty() && !has_fingerprint) {
        const auto& description = step.description.text_value();
        std::optional<DescribedElement> described = description ? described_element(*description) : std::nullopt;
        if (!described) return {};
        request["described"] = Json{{"roles", described->roles}, {"name", described->name}};
    }
    const std::string args = to_plain_text(Json::array({request}));
    auto last_try = std::make_shared<std::optional<std::chrono::steady_clock::time_point>>();
    auto last_note = std::make_shared<std::string>();
    return [&session, &healed, selector, args, last_try, last_note]() -> FallbackFind {
        const auto now = std::chrono::steady_clock::now();
        if (*last_try && now - **last_try < HEAL_RETRY) return {std::nullopt, *last_note};
        *last_try = now;
        Json answer = parse_json(session.execute_script(HEAL_SCRIPT, args));
        const Json* element = member(answer, "element");
        const Json* reference = element ? member(*element, ELEMENT_REFERENCE_KEY) : nullptr;
        if (reference != nullptr && reference->is_string()) {
            StepHeal heal{selector, text_or(answer, "to", ""), text_or(answer, "by", "")};
            Element found = session.element_from_reference(reference->get<std::string>(), "css selector \"" + heal.to + "\"");
            healed = std::move(heal);
            return {std::move(found), {}};
        }
        *last_note = "healing refused: " + text_or(answer, "refused", "no answer from the page");
        return {std::nullopt, *last_note};
    };
}

}  // namespace smoke
