// The training server's HTTP API as the service worker calls it. Every call resolves to a plain result
// ({ok: true, ...} or {ok: false, reachable, error}) so that callers never deal with thrown failures.
(function (root, factory) {
  const api = factory();
  if (typeof module === 'object' && module.exports) module.exports = api;
  else root.RecorderApi = api;
})(typeof globalThis !== 'undefined' ? globalThis : this, function () {
  'use strict';

  const DEFAULT_SERVER = 'http://127.0.0.1:9876';
  const REQUEST_TIMEOUT_MS = 10000;
  // A screenshot question waits for the LLM, which may retry.
  const SCREENSHOT_TIMEOUT_MS = 180000;

  // The server listens on the loopback interface only; recorded steps (passwords among them) go nowhere else.
  function normalizeServerUrl(text) {
    let u;
    try {
      u = new URL(String(text || '').trim());
    } catch (e) {
      return null;
    }
    if (u.protocol !== 'http:') return null;
    if (u.hostname !== '127.0.0.1' && u.hostname !== 'localhost') return null;
    if (u.pathname !== '/' || u.search || u.hash || u.username || u.password) return null;
    return u.origin;
  }

  function notRunning(base) {
    return 'The training server is not running at ' + base +
      '. Start it with "smoke-test-agent --train"; this panel reconnects by itself.';
  }

  function createClient(serverUrl, fetchImpl) {
    const base = normalizeServerUrl(serverUrl) || DEFAULT_SERVER;
    const doFetch = fetchImpl || ((...args) => fetch(...args));

    async function call(method, path, body, timeoutMs) {
      const init = { method, signal: AbortSignal.timeout(timeoutMs || REQUEST_TIMEOUT_MS) };
      if (body !== undefined) {
        init.headers = { 'Content-Type': 'application/json' };
        init.body = JSON.stringify(body);
      }
      let response;
      try {
        response = await doFetch(base + path, init);
      } catch (e) {
        if (e && (e.name === 'TimeoutError' || e.name === 'AbortError')) {
          return { ok: false, reachable: true, error: 'The training server did not answer ' + path + ' in time' };
        }
        return { ok: false, reachable: false, error: notRunning(base) };
      }
      const text = await response.text().catch(() => '');
      let data = null;
      try {
        data = text ? JSON.parse(text) : null;
      } catch (e) {
        data = null;
      }
      if (!response.ok) {
        const detail = data && typeof data.error === 'string' ? data.error : text.slice(0, 200) || response.statusText;
        return { ok: false, reachable: true, status: response.status, error: detail || 'status ' + response.status };
      }
      if (data === null) return { ok: false, reachable: true, status: response.status, error: 'The training server sent no JSON' };
      return { ok: true, status: response.status, data };
    }

    return {
      base,
      async status() {
        const r = await call('GET', '/status');
        if (!r.ok) return r;
        return { ok: true, stepsRecorded: r.data.steps_recorded, savedPlans: r.data.saved_plans || [] };
      },
      async record(step) {
        const r = await call('POST', '/record', step);
        if (!r.ok) return r;
        return { ok: true, count: r.data.count };
      },
      async save(body) {
        const r = await call('POST', '/save', body);
        if (!r.ok) return r;
        return { ok: true, file: r.data.file, steps: r.data.steps, apiPlanId: r.data.api_plan_id === undefined ? null : r.data.api_plan_id };
      },
      async screenshot(imageBase64, prompt, context) {
        const body = { image_base64: imageBase64, prompt };
        if (context) body.context = context;
        const r = await call('POST', '/screenshot', body, SCREENSHOT_TIMEOUT_MS);
        if (!r.ok) return r;
        const answer = typeof r.data.answer === 'string' ? r.data.answer : '';
        return { ok: true, answer };
      },
    };
  }

  return { DEFAULT_SERVER, normalizeServerUrl, createClient };
});
