// A W3C WebDriver client on Node's fetch, with page input through the Actions endpoint (real pointer and
// key events, as a person makes them).
'use strict';
const { startProcess } = require('./processes.js');

const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';

const KEYS = {
  ENTER: '\uE007',
  TAB: '\uE004',
  SHIFT: '\uE008',
  CONTROL: '\uE009',
  ALT: '\uE00A',
  ARROW_UP: '\uE013',
  ARROW_DOWN: '\uE015',
  BACKSPACE: '\uE003',
};

class WebDriverSession {
  constructor(base, id) {
    this.base = base;
    this.id = id;
  }

  async call(method, path, body) {
    const r = await fetch(this.base + '/session/' + this.id + path, {
      method,
      headers: { 'Content-Type': 'application/json' },
      body: body === undefined ? (method === 'POST' ? '{}' : undefined) : JSON.stringify(body),
    });
    const data = await r.json();
    if (r.status >= 400) {
      const v = data.value || {};
      throw new Error('WebDriver ' + method + ' ' + path + ': ' + v.error + ': ' + String(v.message).split('\n')[0]);
    }
    return data.value;
  }

  navigate(url) { return this.call('POST', '/url', { url }); }
  currentUrl() { return this.call('GET', '/url'); }
  title() { return this.call('GET', '/title'); }
  windowHandle() { return this.call('GET', '/window'); }
  windowHandles() { return this.call('GET', '/window/handles'); }
  // Later lookups and input go into the frame that `css` finds in the current document; null: back to the
  // top document.
  async switchToFrame(css) {
    return this.call('POST', '/frame', { id: css === null ? null : { [ELEMENT]: await this.find(css) } });
  }
  switchToWindow(handle) { return this.call('POST', '/window', { handle }); }
  async newWindow() { return (await this.call('POST', '/window/new', { type: 'window' })).handle; }
  setWindowRect(rect) { return this.call('POST', '/window/rect', rect); }
  screenshot() { return this.call('GET', '/screenshot'); }
  // Reads the page; every change to it in these tests comes from input actions.
  script(source, args) { return this.call('POST', '/execute/sync', { script: source, args: args || [] }); }

  async find(css) {
    const v = await this.call('POST', '/element', { using: 'css selector', value: css });
    return v[ELEMENT];
  }

  // The element a script returns: for elements inside shadow roots, which CSS from the document cannot reach.
  async findByScript(source) {
    const v = await this.script(source);
    if (!v || !v[ELEMENT]) throw new Error('the script found no element: ' + source);
    return v[ELEMENT];
  }

  async text(css) { return this.call('GET', '/element/' + (await this.find(css)) + '/text'); }
  elementText(el) { return this.call('GET', '/element/' + el + '/text'); }

  // Chooses a file in a file input, as the browser's file chooser would.
  async chooseFile(css, file) {
    await this.call('POST', '/element/' + (await this.find(css)) + '/value', { text: file });
  }

  // Polls until `probe` returns a value that is not false/null/undefined; the limit only guards a hang.
  async waitFor(what, probe, limitMs) {
    const end = Date.now() + (limitMs || 15000);
    let last;
    for (;;) {
      try {
        last = await probe();
        if (last !== false && last !== null && last !== undefined) return last;
      } catch (e) {
        last = e;
      }
      if (Date.now() > end) throw new Error('gave up waiting for ' + what + ' (last: ' + (last && last.message ? last.message : JSON.stringify(last)) + ')');
      await new Promise((r) => setTimeout(r, 100));
    }
  }

  actions(sources) { return this.call('POST', '/actions', { actions: sources }); }

  // Moves the mouse to the element's centre.
  async pointAt(css) { await this.pointAtElement(await this.find(css)); }

  async pointAtElement(el) {
    await this.actions([{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions: [
      { type: 'pointerMove', duration: 0, origin: { [ELEMENT]: el }, x: 0, y: 0 },
    ] }]);
  }

  // Moves the mouse to a point of the viewport.
  async pointAtPoint(x, y) {
    await this.actions([{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions: [
      { type: 'pointerMove', duration: 0, origin: 'viewport', x: Math.round(x), y: Math.round(y) },
    ] }]);
  }

  async click(css) { await this.clickElement(await this.find(css)); }

  async clickElement(el) {
    await this.actions([{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions: [
      { type: 'pointerMove', duration: 0, origin: { [ELEMENT]: el }, x: 0, y: 0 },
      { type: 'pointerDown', button: 0 },
      { type: 'pointerUp', button: 0 },
    ] }]);
  }

  // Presses each key of the text in turn; `modifiers` are held down around them.
  async keys(text, modifiers) {
    const held = modifiers || [];
    const seq = [];
    for (const m of held) seq.push({ type: 'keyDown', value: m });
    for (const ch of Array.from(text)) seq.push({ type: 'keyDown', value: ch }, { type: 'keyUp', value: ch });
    for (const m of held.slice().reverse()) seq.push({ type: 'keyUp', value: m });
    await this.actions([{ type: 'key', id: 'keyboard', actions: seq }]);
  }

  async quit() {
    await fetch(this.base + '/session/' + this.id, { method: 'DELETE' }).catch(() => {});
  }
}

// Starts ChromeDriver on a port of its choosing and opens a Chromium session with the given arguments.
async function startBrowser({ chromedriver, chromium, args }) {
  const driver = await startProcess(chromedriver, ['--port=0'], { ready: /started successfully on port (\d+)/ });
  const base = 'http://127.0.0.1:' + driver.match[1];
  let session;
  try {
    const r = await fetch(base + '/session', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ capabilities: { alwaysMatch: {
        browserName: 'chrome',
        'goog:chromeOptions': { binary: chromium, args },
      } } }),
    });
    const data = await r.json();
    if (r.status >= 400) throw new Error('cannot start Chromium: ' + JSON.stringify(data.value).slice(0, 500));
    session = new WebDriverSession(base, data.value.sessionId);
  } catch (e) {
    await driver.stop();
    throw e;
  }
  return {
    session,
    async stop() {
      await session.quit();
      await driver.stop();
    },
  };
}

module.exports = { startBrowser, KEYS, ELEMENT };
