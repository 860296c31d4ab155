// The copy buttons of code blocks in replies.

function copyText(text) {
  if (navigator.clipboard && navigator.clipboard.writeText) {
    return navigator.clipboard.writeText(text).catch(function () { fallbackCopy(text); });
  }
  fallbackCopy(text);
  return Promise.resolve();
}
function fallbackCopy(text) {
  var ta = document.createElement('textarea');
  ta.value = text;
  ta.setAttribute('readonly', '');
  ta.className = 'offscreen';
  document.body.appendChild(ta);
  ta.select();
  try { document.execCommand('copy'); } catch (e) { /* nothing more to try */ }
  ta.remove();
}

// One listener on the message area serves every copy button, present and future.
export function onCopyClick(ev) {
  var b = ev.target.closest ? ev.target.closest('button.copy') : null;
  if (!b) return;
  var block = b.closest('.code');
  var code = block ? block.querySelector('code') : null;
  copyText(code ? code.textContent : '').then(function () {
    b.textContent = 'Copied';
    setTimeout(function () { b.textContent = 'Copy'; }, 1400);
  });
}
