// The browser's storage for this page. A browser that refuses storage (a privacy
// setting, a sandboxed frame) throws on every access: reads then find nothing and
// writes are dropped, so the page works and only forgets sooner.

export function sessionGet(key) { try { return window.sessionStorage.getItem(key); } catch (e) { return null; } }
export function sessionSet(key, v) { try { window.sessionStorage.setItem(key, v); } catch (e) { /* refused */ } }
export function sessionDrop(key) { try { window.sessionStorage.removeItem(key); } catch (e) { /* refused */ } }
export function sessionClear() { try { window.sessionStorage.clear(); } catch (e) { /* refused */ } }
export function localGet(key) { try { return window.localStorage.getItem(key); } catch (e) { return null; } }
export function localSet(key, v) { try { window.localStorage.setItem(key, v); } catch (e) { /* refused */ } }
