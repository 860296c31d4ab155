// The tab's access to the server: the access token, the JSON routes, the reading of
// streamed "data:" blocks, and forgetting the token on sign-out or when it is refused.
import { sessionClear, sessionDrop, sessionGet, sessionSet } from './storage.js';

// A token in the address is taken into the tab and removed from the address bar,
// so it does not stay in the history or in a shared screenshot.
function takeTokenFromAddress() {
  var url;
  try { url = new URL(location.href); } catch (e) { return; }
  var t = url.searchParams.get('token');
  if (!t) return;
  sessionSet('kelm-token', t);
  url.searchParams.delete('token');
  try { history.replaceState(null, '', url.pathname + url.search); } catch (e) { /* no history */ }
}

takeTokenFromAddress();

export var token = sessionGet('kelm-token');

function headers() {
  return { 'x-kelm-token': token || '', 'content-type': 'application/json' };
}

export function readJson(res) {
  return res.text().then(function (t) {
    try { var v = JSON.parse(t); return v && typeof v === 'object' ? v : {}; } catch (e) { return {}; }
  }, function () { return {}; });
}

function failureText(res, body) {
  return typeof body.error === 'string' && body.error ? body.error : 'HTTP ' + res.status;
}

export function forgetToken() {
  sessionDrop('kelm-token');
  sessionDrop('kelm-auth');
  location.reload();
}

export function api(path, body, method) {
  var opts = { method: method || (body === undefined ? 'GET' : 'POST'), headers: headers() };
  if (body !== undefined) opts.body = JSON.stringify(body);
  return fetch(path, opts).then(function (res) {
    return readJson(res).then(function (data) {
      if (res.status === 401 && token) {
        forgetToken();
        throw new Error('Session expired');
      }
      if (!res.ok) throw new Error(failureText(res, data));
      return data;
    });
  });
}

// POST of a JSON body whose answer is a stream of "data:" blocks; fails with the
// server's error text when the answer is not a success.
export function postStream(path, body, onBlock) {
  return fetch(path, { method: 'POST', headers: headers(), body: JSON.stringify(body) })
    .then(function (res) {
      if (!res.ok) return readJson(res).then(function (b) { throw new Error(failureText(res, b)); });
      return readBlocks(res.body, onBlock);
    });
}

// Reads "data: {json}\n\n" blocks from a streamed body. The decoder runs in stream
// mode so a character split between two reads arrives whole.
export function readBlocks(body, onBlock) {
  var reader = body.getReader();
  var decoder = new TextDecoder('utf-8');
  var buf = '';
  function pump() {
    return reader.read().then(function (r) {
      buf += r.done ? decoder.decode() : decoder.decode(r.value, { stream: true });
      // One read can hold thousands of blocks: walk them by index and keep only
      // the unfinished tail, instead of copying the rest after every block.
      var from = 0, cut;
      while ((cut = buf.indexOf('\n\n', from)) !== -1) {
        if (buf.startsWith('data: ', from)) onBlock(buf.slice(from + 6, cut));
        from = cut + 2;
      }
      buf = buf.slice(from);
      if (!r.done) return pump();
    });
  }
  return pump().finally(function () { try { reader.releaseLock(); } catch (e) { /* already released */ } });
}

// Ends the sign-in on the server when the tab signed in (a token from the address
// is only forgotten), then starts over.
export function signOut() {
  var done = function () { sessionClear(); location.reload(); };
  if (sessionGet('kelm-auth') === 'login') api('/api/logout', {}).then(done, done);
  else done();
}
