// The page's entry: wires the controls to the parts that own them and starts the
// chat application, then the log panel. Without a token the sign-in screen shows
// instead of the chat.
import { api, signOut, token } from './api.js';
import { growComposer, send, setBusy } from './chat.js';
import { onCopyClick } from './copy.js';
import { $ } from './dom.js';
import { start as startLogs } from './logs.js';
import { show as showLogin } from './login.js';
import { errLine } from './messages.js';
import { mcpAdd, mcpSaveRaw, mcpSetType } from './mcp.js';
import { newChat, renderHistory, renderSessions } from './sessions.js';
import { openSettings, saveSettings, selectTab, showInUse, showSettings, testSettings } from './settings.js';
import { restoreSide, toggleSide } from './sidebar.js';
import { state } from './state.js';
import { sessionGet } from './storage.js';

function refresh() {
  return api('/api/state').then(function (s) {
    $('root').textContent = String(s.root == null ? '' : s.root);
    $('root').title = $('root').textContent;
    showSettings(s.settings);
    renderSessions(s.sessions);
    setBusy(!!s.busy);
    if (!s.busy) renderHistory(s.messages);
  }, function (e) {
    $('msgs').textContent = '';
    errLine(e.message);
  });
}

function wire() {
  $('send').addEventListener('click', send);
  $('in').addEventListener('keydown', function (ev) {
    if (ev.key === 'Enter' && !ev.shiftKey && !ev.isComposing) {
      ev.preventDefault();
      if (!state.busy) send();
    }
  });
  $('in').addEventListener('input', growComposer);
  $('newChat').addEventListener('click', newChat);
  $('menu').addEventListener('click', toggleSide);
  $('collapse').addEventListener('click', toggleSide);
  $('log').addEventListener('click', onCopyClick);
  $('logout').addEventListener('click', signOut);
  $('openSettings').addEventListener('click', openSettings);
  $('closeSettings').addEventListener('click', function () { $('dlg').close(); });
  $('dlg').addEventListener('click', function (ev) { if (ev.target === $('dlg')) $('dlg').close(); });
  var tabs = document.querySelectorAll('#dlg .tab');
  for (var i = 0; i < tabs.length; i++) {
    tabs[i].addEventListener('click', function (ev) { selectTab(ev.currentTarget.getAttribute('data-tab')); });
  }
  $('save').addEventListener('click', saveSettings);
  $('test').addEventListener('click', testSettings);
  $('provider').addEventListener('change', showInUse);
  $('base_url').addEventListener('input', showInUse);
  $('model_in').addEventListener('input', showInUse);
  var types = $('mcpType').querySelectorAll('button[data-t]');
  for (var j = 0; j < types.length; j++) {
    types[j].addEventListener('click', function (ev) { mcpSetType(ev.currentTarget.getAttribute('data-t')); });
  }
  $('mcpAdd').addEventListener('click', mcpAdd);
  $('mcpSave').addEventListener('click', mcpSaveRaw);
}

function start() {
  wire();
  restoreSide();
  $('logout').title = sessionGet('kelm-auth') === 'login' ? 'Sign out and end this session' : 'Forget the access token in this tab';
  selectTab('model');
  if (!token) {
    showLogin();
    return;
  }
  refresh();
}

start();
startLogs();
