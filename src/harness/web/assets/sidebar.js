// The session sidebar: collapsed on wide screens (remembered), an overlay on narrow
// ones and while the log panel takes the room.
import { $ } from './dom.js';
import { localGet, localSet } from './storage.js';

function overlaySide() {
  return document.body.classList.contains('logs-open') || window.matchMedia('(max-width: 760px)').matches;
}

export function toggleSide() {
  if (overlaySide()) {
    $('side').classList.toggle('open');
    return;
  }
  var collapsed = document.body.classList.toggle('side-collapsed');
  $('menu').setAttribute('aria-expanded', collapsed ? 'false' : 'true');
  localSet('kh.side', collapsed ? '0' : '1');
}

export function closeOverlay() { $('side').classList.remove('open'); }

// Collapses the sidebar when the user left it collapsed.
export function restoreSide() {
  if (localGet('kh.side') === '0') {
    document.body.classList.add('side-collapsed');
    $('menu').setAttribute('aria-expanded', 'false');
  }
}
