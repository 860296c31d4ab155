// The permission cards of the chat: the agent's question, why it asks, and the three
// answers.
import { api } from './api.js';
import { textWithCode } from './dom.js';
import { esc } from './markdown.js';
import { add, scroll } from './messages.js';

var REPLIES = [['yes', 'Allow once', 'primary', 'Allowed'], ['always', 'Always allow this', '', 'Always allowed'],
               ['no', 'Deny', 'danger', 'Denied']];

export function permCard(id, action, resource, reason) {
  var card = add('perm');
  var head = document.createElement('div');
  head.innerHTML = '<b>Allow ' + esc(action) + '?</b>';
  var res = document.createElement('div');
  res.className = 'res';
  res.textContent = String(resource === undefined ? '' : resource);
  var why = null;
  if (typeof reason === 'string' && reason) {
    why = textWithCode(document.createElement('div'), 'Asked because ' + reason + '.');
    why.className = 'why';
  }
  var row = document.createElement('div');
  row.className = 'row';
  var buttons = REPLIES.map(function (r) {
    var b = document.createElement('button');
    b.type = 'button';
    b.textContent = r[1];
    if (r[2]) b.className = r[2];
    b.addEventListener('click', function () {
      buttons.forEach(function (x) { x.disabled = true; });
      card.classList.add('done');
      head.textContent = '';
      var strong = document.createElement('b');
      strong.textContent = r[3] + ': ' + String(action);
      head.appendChild(strong);
      api('/api/permission', { id: id, reply: r[0] }).catch(function (e) { alert(e.message); });
    });
    row.appendChild(b);
    return b;
  });
  card.appendChild(head);
  card.appendChild(res);
  if (why) card.appendChild(why);
  card.appendChild(row);
  scroll();
}
