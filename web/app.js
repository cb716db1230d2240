// Shell of the web interface: building blocks shared by the views, view switching, the Mail
// badge, desktop notices, Quit, and the log and settings views.
'use strict';

// ---- Shell state ----------------------------------------------------------------------------

const state = { prefs: {} };
let view = 'mail';
let timers = []; // repeating timers of the view shown

// ---- Building blocks ------------------------------------------------------------------------

// Builds one element. Nothing given here is ever parsed as markup: children become text nodes.
function h(tag, attrs, ...children) {
  const el = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs || {})) {
    if (key === 'class') el.className = value;
    else if (key.startsWith('on')) el.addEventListener(key.slice(2), value);
    else if (key === 'value') el.value = value;
    else if (value === false || value == null) continue;
    else el.setAttribute(key, value === true ? '' : String(value));
  }
  for (const child of children.flat()) {
    if (child == null || child === false) continue;
    el.append(child instanceof Node ? child : String(child));
  }
  return el;
}

// One JSON request. The launcher's and the engine's error texts reach the user word for word.
async function j(address, options = {}) {
  const init = { ...options };
  if (options.body !== undefined) {
    init.body = JSON.stringify(options.body);
    init.headers = { 'Content-Type': 'application/json' };
  }
  let answer;
  try {
    answer = await fetch(address, init);
  } catch (e) {
    if (e && e.name === 'TimeoutError') throw new Error('Brindlemark Mail ne répond pas');
    throw new Error('Brindlemark Mail est injoignable');
  }
  let data = {};
  try {
    const text = await answer.text();
    if (text) data = JSON.parse(text) ?? {};
  } catch (e) {
    data = {};
  }
  if (!answer.ok) throw new Error(data.error ? String(data.error) : `HTTP ${answer.status}`);
  return data;
}

function toast(message, bad) {
  const el = h('div', { class: bad ? 'mail-toast bad' : 'mail-toast' }, message);
  document.body.append(el);
  setTimeout(() => el.remove(), 4000);
}

// Runs an action; a failure becomes a red toast and an empty result, never an exception.
async function run(action, okMessage) {
  try {
    const result = await action();
    if (okMessage) toast(okMessage);
    return result;
  } catch (e) {
    toast(e && e.message ? e.message : String(e), true);
    return undefined;
  }
}

// A button that stays disabled while its action runs, so it never runs twice at once.
function btn(label, action, extraClass) {
  const button = h('button', {
    class: extraClass ? `btn ${extraClass}` : 'btn',
    onclick: async () => {
      button.disabled = true;
      await run(action);
      button.disabled = false;
    },
  }, label);
  return button;
}

// Reads a numbered list of the engine or the launcher (log lines, notices) past the last record
// taken. Both number from 1 again after a restart, and clearing the engine's log empties it, so
// each read asks again for the last record taken: when it is gone or has become another record,
// the list is read again from the start, and everything it holds is new.
function feed(address) {
  let last = null;
  const read = async (since) => {
    const list = await j(`${address}?since=${since}`, { signal: AbortSignal.timeout(10000) });
    return Array.isArray(list) ? list.filter((r) => r && typeof r === 'object') : [];
  };
  return async () => {
    let list = await read(last ? last.id - 1 : 0);
    if (last) {
      const first = list[0];
      if (first && first.id === last.id && first.at === last.at) {
        list = list.slice(1);
      } else if (!first || !(first.id > last.id)) {
        last = null;
        list = await read(0);
      }
    }
    if (list.length) last = { id: list[list.length - 1].id, at: list[list.length - 1].at };
    return list;
  };
}

// ---- Views ----------------------------------------------------------------------------------

const renderers = { logs: renderLogs, settings: renderSettings };

function show(name) {
  view = name;
  for (const t of timers) clearInterval(t);
  timers = [];
  for (const b of document.querySelectorAll('.side .nav')) b.classList.toggle('active', b.dataset.view === name);
  for (const s of document.querySelectorAll('.main > section')) s.classList.toggle('hidden', s.id !== `v-${name}`);
  const render = renderers[name];
  if (render) render(document.getElementById(`v-${name}`));
  location.hash = name;
}

async function quit() {
  if (!confirm('Arrêter Brindlemark Mail ? Les boîtes ne seront plus relevées tant que le programme est fermé.')) return;
  try {
    await j('_quit', { method: 'POST' });
  } catch (e) {
    // the stopped message is shown all the same
  }
  for (const t of timers) clearInterval(t);
  timers = [];
  document.body.innerHTML = '<p style="font:16px system-ui, -apple-system, \'Segoe UI\', Roboto, sans-serif;'
    + 'padding:40px">Brindlemark Mail est arrêté. Vous pouvez fermer cette fenêtre.</p>';
}

async function updateBadge() {
  try {
    const counts = (await j('api/mail/status')).counts || {};
    const waiting = (Number(counts.review) || 0) + (Number(counts.clients) || 0);
    const badge = document.getElementById('badge');
    badge.textContent = String(waiting);
    badge.classList.toggle('hidden', waiting === 0);
  } catch (e) {
    // the badge keeps what it showed
  }
}

// ---- Desktop notices ------------------------------------------------------------------------

const nextNotices = feed('api/notifications');
let noticesPrimed = false; // the first answer only marks what already existed: nothing is replayed
let relayBusy = false;

async function relayNotices() {
  if (relayBusy) return; // a slow answer must not bring the same notices twice
  relayBusy = true;
  try {
    const list = await nextNotices();
    if (noticesPrimed) for (const n of list) desktopNotice(n.title, n.body);
    noticesPrimed = true;
  } catch (e) {
    // tried again at the next tick
  } finally {
    relayBusy = false;
  }
}

function desktopNotice(title, body) {
  if (!('Notification' in window) || Notification.permission !== 'granted') return;
  try {
    new Notification(String(title ?? ''), { body: String(body ?? '') });
  } catch (e) {
    // a notice that cannot be shown is passed over
  }
}

// ---- Log view -------------------------------------------------------------------------------

const LEVELS = { debug: 0, info: 1, warn: 2, error: 3 };
const LEVEL_CHOICES = [['Tout', 0], ['Infos et +', 1], ['Alertes et +', 2], ['Erreurs', 3]];
const KEPT_LINES = 3000;
const DRAWN_LINES = 1000;

function timeOfDay(instant) {
  return new Date(instant).toLocaleTimeString('fr-FR', { hour: '2-digit', minute: '2-digit', second: '2-digit' });
}

function renderLogs(root) {
  const engineLines = feed('api/logs');
  const launcherLines = feed('_logs');
  let lines = []; // in time order
  const sources = [];
  let paused = false;
  let following = true;
  let polling = false;

  const levelList = h('select', { onchange: draw, 'aria-label': 'Niveau' },
    LEVEL_CHOICES.map(([label, rank]) => h('option', { value: rank }, label)));
  const sourceList = h('select', { onchange: draw, 'aria-label': 'Source' }, h('option', { value: '' }, 'Toutes les sources'));
  const search = h('input', { type: 'text', placeholder: 'Filtrer…', oninput: draw });
  const pause = h('button', {
    class: 'btn',
    onclick: () => {
      paused = !paused;
      pause.textContent = paused ? '▶ Reprendre' : '⏸ Pause';
    },
  }, '⏸ Pause');
  const count = h('span', { class: 'hint' });
  const box = h('div', {
    class: 'logbox',
    onscroll: () => {
      following = box.scrollHeight - box.scrollTop - box.clientHeight <= 30;
    },
  });

  function visible() {
    const minRank = Number(levelList.value);
    const source = sourceList.value;
    const text = search.value.toLowerCase();
    return lines.filter((l) => l.rank >= minRank && (!source || l.source === source)
      && (!text || l.haystack.includes(text)));
  }

  function asText(l) {
    return `${timeOfDay(l.instant)} ${l.level.toUpperCase().padEnd(5)} [${l.source}] ${l.msg}`;
  }

  function draw() {
    const drawn = visible().slice(-DRAWN_LINES);
    box.replaceChildren(...drawn.map((l) => h('div', { class: `logline ${l.level}` },
      h('span', { class: 'time' }, timeOfDay(l.instant)),
      h('span', { class: 'src' }, l.source),
      h('span', { class: 'msg' }, l.msg))));
    count.textContent = `${drawn.length} ligne(s)`;
    if (following) box.scrollTop = box.scrollHeight;
  }

  function take(record, now) {
    const at = Date.parse(record.at);
    const level = Object.hasOwn(LEVELS, record.level) ? record.level : 'info';
    const source = String(record.source ?? '');
    const msg = String(record.msg ?? '');
    if (source && !sources.includes(source)) {
      sources.push(source);
      sourceList.append(h('option', { value: source }, source));
    }
    // a stamp that cannot be read counts as the moment it arrived
    lines.push({ instant: Number.isNaN(at) ? now : at, level, rank: LEVELS[level], source, msg,
      haystack: `${msg} ${source}`.toLowerCase() });
  }

  async function poll() {
    if (paused || polling) return;
    polling = true;
    try {
      const [fromEngine, fromLauncher] = await Promise.all([
        engineLines().catch(() => []),
        launcherLines().catch(() => []),
      ]);
      if (!fromEngine.length && !fromLauncher.length) return;
      const now = Date.now();
      for (const record of [...fromEngine, ...fromLauncher]) take(record, now);
      lines.sort((a, b) => a.instant - b.instant); // stable: same instant keeps arrival order
      if (lines.length > KEPT_LINES) lines = lines.slice(-KEPT_LINES);
      draw();
    } finally {
      polling = false;
    }
  }

  root.replaceChildren(h('div', { class: 'page' },
    h('h2', {}, 'Journal'),
    h('p', { class: 'sub' }, 'Tout ce que fait le programme, en direct : tri des mails, appels aux modèles, '
      + 'notifications, erreurs, démarrage du moteur.'),
    h('div', { class: 'logbar' },
      levelList, sourceList, search, pause,
      btn('📋 Copier', async () => {
        await navigator.clipboard.writeText(visible().map(asText).join('\n'));
        toast('Copié');
      }),
      btn('💾 Enregistrer', () => {
        const file = new Blob([visible().map(asText).join('\n')], { type: 'text/plain;charset=utf-8' });
        const url = URL.createObjectURL(file);
        h('a', { href: url, download: 'brindlemark-mail-journal.txt' }).click();
        setTimeout(() => URL.revokeObjectURL(url), 60000);
      }),
      btn('🧹 Vider', async () => {
        await j('api/logs', { method: 'DELETE' });
        lines = [];
        draw();
      }, 'danger'),
      count),
    box));
  draw();
  poll();
  timers.push(setInterval(poll, 1500));
}

// ---- Settings view --------------------------------------------------------------------------

// "Système" has no colours of its own: its swatch shows half the light look, half the dark one.
const AUTO_PREVIEW = {
  bg: 'linear-gradient(135deg, #f4f6f9 50%, #10131a 50%)', card: '#7a839940', ink: '#7a8399',
  muted: '#7a8399', line: '#7a8399', accent: '#4f7fd6', accent2: '#7c3aed', ok: '#1a8a4a',
  warn: '#c98a00', err: '#c0392b',
};

async function savePrefs(changes, okMessage) {
  const saved = await run(() => j('_prefs', { method: 'PUT', body: { ...state.prefs, ...changes } }), okMessage);
  if (saved) state.prefs = saved;
  return saved;
}

function drawGallery(gallery) {
  gallery.replaceChildren(...BMTheme.THEMES.map((theme) => {
    const c = theme.id === 'auto' ? AUTO_PREVIEW : theme;
    const chosen = theme.id === state.prefs.theme;
    return h('button', {
      class: chosen ? 'theme-swatch active' : 'theme-swatch',
      style: `background:${c.bg};border-color:${c.line}`,
      onclick: async () => {
        BMTheme.apply(theme.id, BMTheme.mono());
        await savePrefs({ theme: theme.id });
        drawGallery(gallery);
      },
    },
    h('span', { class: 'sw-name', style: `color:${c.accent}` }, chosen ? `${theme.name}  ●` : theme.name),
    h('span', { class: 'sw-tag', style: `color:${c.muted}` }, theme.tag),
    h('span', { class: 'sw-prompt', style: `color:${c.ink};background:${c.card}` }, 'Client : devis tableau'),
    h('span', { class: 'sw-strip' },
      [c.accent, c.accent2, c.ok, c.warn, c.err].map((colour) => h('i', { style: `background:${colour}` }))));
  }));
}

function checkBox(label, checked, onChange) {
  return h('label', { class: 'chk' },
    h('input', { type: 'checkbox', checked: !!checked, onchange: (e) => onChange(e.target.checked) }),
    label);
}

function card(title, ...content) {
  return h('div', { class: 'card' }, h('h3', {}, title), ...content);
}

function renderSettings(root) {
  const prefs = state.prefs;
  const gallery = h('div', { class: 'theme-gallery' });
  drawGallery(gallery);

  // Login start exists on Windows (registry) and Linux (XDG autostart entry).
  const autostartLabel = {
    windows: "Lancer à l'ouverture de session Windows (en arrière-plan, pour relever les mails)",
    linux: "Lancer à l'ouverture de session (en arrière-plan, pour relever les mails)",
  }[state.os];

  const portField = h('input', {
    type: 'number', min: 1024, max: 65535, style: 'width:100px', value: prefs.port ?? '', 'aria-label': 'Port local',
  });
  const portBusy = state.wantedPort && state.wantedPort !== state.port;

  const offered = 'Notification' in window;
  const permission = offered ? Notification.permission : '';
  const permissionText = { granted: 'accordée', denied: 'refusée' }[permission] || 'non demandée';

  root.replaceChildren(h('div', { class: 'page' },
    h('h2', {}, 'Paramètres'),
    h('p', { class: 'sub' }, 'Apparence et comportement du programme. Les réglages du tri sont dans Mail → ⚙.'),

    card('🎨 Apparence',
      gallery,
      h('div', { class: 'row' }, checkBox('Police terminal partout', prefs.mono, (mono) => {
        BMTheme.apply(state.prefs.theme ?? BMTheme.current(), mono);
        savePrefs({ mono });
      }))),

    card('🖥️ Application',
      checkBox("Ouvrir l'interface à chaque lancement", prefs.openAtStart,
        (on) => savePrefs({ openAtStart: on }, 'Enregistré')),
      checkBox("Fenêtre d'application (Edge/Chrome sans barre d'onglets) plutôt qu'un onglet", prefs.appWindow,
        (on) => savePrefs({ appWindow: on }, 'Enregistré')),
      autostartLabel && checkBox(autostartLabel, prefs.autostart, (on) => savePrefs({ autostart: on },
        on ? "Se lancera à l'ouverture de session" : 'Lancement automatique retiré')),
      h('div', { class: 'row' },
        'Port local :', portField,
        btn('Appliquer', () => savePrefs({ port: portField.value === '' ? 0 : Number(portField.value) },
          'Port enregistré — effectif au prochain lancement')),
        h('span', { class: 'hint' }, `actuel : ${state.port ?? ''}`)),
      h('div', { class: 'hint' }, portBusy
        ? `Le port ${state.wantedPort} était occupé par un autre programme : le port ${state.port} est utilisé à la `
          + 'place pour cette session. Si vous choisissez un port ici, il sera essayé en premier ; s\'il est occupé, '
          + 'le suivant libre est pris.'
        : 'Si le port choisi est occupé par un autre programme au lancement, le suivant de libre est pris '
          + 'automatiquement (visible ici et dans le Journal). Avec --port, le port est imposé : occupé = erreur.')),

    card('🔔 Notifications',
      h('div', { class: 'row' },
        h('span', { class: permission === 'granted' ? 'pill ok' : 'pill warn' },
          offered ? `Autorisation : ${permissionText}` : 'non disponible'),
        offered && permission !== 'granted' && btn('Autoriser', async () => {
          await Notification.requestPermission();
          renderSettings(root);
        }),
        btn('Envoyer un test', () => {
          if (offered && Notification.permission === 'granted') {
            new Notification('Brindlemark Mail', { body: 'Les notifications fonctionnent.' });
          } else {
            toast('Notifications non autorisées', true);
          }
        })),
      h('div', { class: 'hint' }, 'Quels événements notifier (client, commande, relance…) : Mail → ⚙ → Notifications.')),

    card('🗂️ Données',
      h('div', { class: 'hint' }, 'Dossier : ', h('code', {}, state.dataDir ?? '')),
      h('div', { class: 'hint' }, 'Les mots de passe des comptes sont chiffrés (AES-256) avec une clé stockée dans '
        + 'ce dossier (accounts.key). Sauvegardez le dossier entier pour migrer vers un autre PC.')),

    card('ℹ️ À propos',
      h('div', {}, `Brindlemark Mail ${state.version ?? ''}`),
      h('div', { class: 'hint' }, 'Licence : fichier LICENSE ; bibliothèques libres utilisées : '
        + 'THIRD-PARTY-NOTICES.txt. Les deux fichiers sont installés à côté du programme.'))));
}

// ---- Start-up -------------------------------------------------------------------------------

for (const b of document.querySelectorAll('.side .nav')) b.addEventListener('click', () => show(b.dataset.view));
document.getElementById('quit').addEventListener('click', quit);

relayNotices();
setInterval(relayNotices, 15000);

(async function start() {
  initMailView();
  try {
    const answer = await j('_state');
    if (answer && typeof answer === 'object' && !Array.isArray(answer)) Object.assign(state, answer);
    if (!state.prefs || typeof state.prefs !== 'object') state.prefs = {};
    const { theme, mono } = state.prefs;
    if (theme && (theme !== BMTheme.current() || !!mono !== BMTheme.mono())) BMTheme.apply(theme, !!mono);
    document.getElementById('foot').textContent = `v${state.version ?? ''}`;
  } catch (e) {
    // without the launcher's state the page still works with what it has
  }
  updateBadge();
  setInterval(updateBadge, 20000);
  const fragment = location.hash.slice(1);
  if (state.aiSetupPending === true) show('ai');
  else if (['ai', 'logs', 'settings'].includes(fragment)) show(fragment);
})();
