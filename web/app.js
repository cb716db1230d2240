// Shell of the web interface: building blocks shared by the views, view switching, the Mail
// badge, desktop notices, Quit, and the models, log and settings views.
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

const renderers = { ai: renderAI, logs: renderLogs, settings: renderSettings };
// The views share one scrolling area: the mail view, which keeps its content, comes back where it
// was left; the others are built afresh and open at their top.
let mailScroll = 0;

function show(name) {
  const main = document.querySelector('.main');
  if (view === 'mail') mailScroll = main.scrollTop;
  view = name;
  for (const t of timers) clearInterval(t);
  timers = [];
  for (const b of document.querySelectorAll('.side .nav')) b.classList.toggle('active', b.dataset.view === name);
  for (const s of document.querySelectorAll('.main > section')) s.classList.toggle('hidden', s.id !== `v-${name}`);
  main.scrollTop = name === 'mail' ? mailScroll : 0;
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
    h('h1', {}, 'Journal'),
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

// ---- Models view ----------------------------------------------------------------------------

const CLAUDE_MODELS = ['sonnet', 'opus', 'haiku', 'fable'];
const AI_SHOWN_JOBS = 6;
const AI_POLL_MS = 1500;
// The install-all flow follows the installation job at most this long (the engine ends a stalled job).
const AI_INSTALL_TRIES = 2400;

let aiPoller = null;
let aiDrawing = 0; // the latest drawing; an older one that finishes loading late draws nothing

function stopAiPoller() {
  if (aiPoller === null) return;
  clearInterval(aiPoller);
  timers = timers.filter((t) => t !== aiPoller);
  aiPoller = null;
}

// Figures in French, with a decimal comma, as the model names beside them write theirs.
const seconds = (ms) => (Number(ms) / 1000).toLocaleString('fr-FR', { minimumFractionDigits: 1, maximumFractionDigits: 1 });
const gigabytes = (n) => `${Number(n).toLocaleString('fr-FR')} Go`;
const isRunning = (jobs) => jobs.some((job) => job.state === 'running');

function saveConfig(changes, okMessage) {
  return run(() => j('api/mail/config', { method: 'PUT', body: changes }), okMessage || 'Enregistré');
}

function cardWith(title, aside, ...content) {
  return h('div', { class: 'card' }, h('h3', {}, title, h('small', {}, aside)), ...content);
}

function drawJobs(box, jobs) {
  box.classList.toggle('hidden', jobs.length === 0);
  box.replaceChildren(h('h3', {}, '⏳ Téléchargements'), ...jobs.slice(-AI_SHOWN_JOBS).reverse().map((job) => {
    const known = typeof job.percent === 'number';
    const pill = {
      running: h('span', { class: 'pill warn' }, known ? `${job.percent} %` : '…'),
      done: h('span', { class: 'pill ok' }, 'terminé'),
      error: h('span', { class: 'pill err' }, 'échec'),
    }[job.state] || h('span', { class: 'pill' }, String(job.state ?? ''));
    return h('div', { class: 'ai-job', 'data-job': job.id },
      h('div', { class: 'grow' },
        h('div', {}, job.label),
        h('div', { class: 'hint' }, job.state === 'error' ? `Échec : ${job.error ?? ''}` : job.status)),
      h('div', { class: 'bar', role: 'progressbar', 'aria-label': job.label, 'aria-valuemin': 0,
        'aria-valuemax': 100, 'aria-valuenow': known ? job.percent : false },
      h('i', { style: `width:${known ? Math.max(0, Math.min(100, job.percent)) : 5}%` })),
      pill);
  }));
}

async function installAll(root, status, model) {
  await j('_ai-setup-done', { method: 'POST' }).catch(() => {});
  state.aiSetupPending = false;
  if (!status.ollama.installed) await run(() => j('api/ai/ollama/install', { method: 'POST', body: {} }));
  for (let i = 0; i < AI_INSTALL_TRIES; i++) {
    const now = await j('api/ai/status').catch(() => null);
    if (!now) return; // the status read failed: the flow ends where it is
    const install = (now.jobs || []).find((job) => job.id === 'install');
    if (install && install.state === 'running') {
      await new Promise((resolve) => { setTimeout(resolve, AI_POLL_MS); });
      continue;
    }
    if (install && install.state === 'error') {
      toast(`Ollama : ${install.error ?? ''}`, true);
    } else if (await run(() => j('api/ai/pull', { method: 'POST', body: { model } }))) {
      await saveConfig({ localModel: model, localEnabled: true }, `${model} sera utilisé dès son téléchargement terminé`);
    }
    break;
  }
  renderAI(root);
}

function localCard(root, status, values) {
  const { ollama } = status;
  const models = status.models || [];
  const redraw = () => renderAI(root);
  const aside = ollama.running ? `en marche · v${ollama.version ?? ''}` : ollama.installed ? 'installé, arrêté' : 'non installé';
  const pill = ollama.running ? h('span', { class: 'pill ok' }, 'service actif')
    : ollama.installed ? h('span', { class: 'pill warn' }, 'service arrêté') : h('span', { class: 'pill err' }, 'Ollama absent');
  const table = models.length ? h('table', { class: 't' },
    h('thead', {}, h('tr', {}, h('th', {}, ''), h('th', {}, 'Modèle installé'), h('th', {}, 'Taille'), h('th', {}, ''))),
    h('tbody', {}, models.map((m) => h('tr', {},
      h('td', {}, h('input', {
        type: 'radio', name: 'localModel', 'aria-label': m.name, checked: m.name === values.localModel,
        onchange: () => saveConfig({ localModel: m.name }, `Modèle actif : ${m.name}`),
      })),
      h('td', {}, m.name, m.name === values.localModel && h('span', { class: 'pill ok', style: 'margin-left:8px' }, 'actif')),
      h('td', {}, gigabytes(m.sizeGB)),
      h('td', { class: 'actions' },
        btn('Tester', async () => {
          const r = await j('api/ai/test-local', { method: 'POST', body: { model: m.name } });
          toast(`${m.name} : « ${r.answer ?? ''} » en ${seconds(r.ms)} s`);
        }),
        btn('Supprimer', async () => {
          if (!confirm(`Supprimer ${m.name} de ce PC ?`)) return;
          await run(() => j('api/ai/remove', { method: 'POST', body: { model: m.name } }), 'Supprimé');
          redraw();
        }, 'danger')))))) : h('div', { class: 'hint' }, 'Aucun modèle installé. Choisissez-en un ci-dessous.');
  return cardWith('🖥️ Modèle local (Ollama)', aside,
    h('div', { class: 'row' },
      pill,
      !ollama.installed && btn('Installer Ollama', async () => {
        await run(() => j('api/ai/ollama/install', { method: 'POST', body: {} }));
        redraw();
      }, 'primary'),
      ollama.installed && !ollama.running && btn('Démarrer', async () => {
        await run(() => j('api/ai/ollama/start', { method: 'POST', body: {} }), 'Ollama démarré');
        redraw();
      }),
      checkBox('Pré-trier avec le modèle local', values.localEnabled, (on) => saveConfig({ localEnabled: on }))),
    ollama.address && h('div', { class: 'hint' }, `Adresse du service : ${ollama.address}`),
    ollama.refused && h('div', { class: 'row' }, h('span', { class: 'pill err' }, 'Adresse refusée'), ollama.refused),
    table);
}

function catalogCard(root, status) {
  const installed = new Set((status.models || []).map((m) => m.name));
  const pulling = new Set((status.jobs || []).filter((job) => job.state === 'running').map((job) => job.id));
  const pull = async (model) => {
    await run(() => j('api/ai/pull', { method: 'POST', body: { model } }));
    renderAI(root);
  };
  const other = h('input', { type: 'text', class: 'grow', placeholder: 'autre modèle Ollama, ex. gemma2:9b',
    'aria-label': 'Autre modèle Ollama' });
  return cardWith('📦 Modèles disponibles', `votre PC : ${gigabytes(status.ramGB)} de mémoire`,
    h('table', { class: 't' },
      h('thead', {}, h('tr', {}, ['Modèle', 'Taille', 'Mémoire conseillée', 'Remarque', ''].map((t) => h('th', {}, t)))),
      h('tbody', {}, (status.catalog || []).map((c) => h('tr', { 'data-model': c.name },
        h('td', {}, c.label, c.name === status.recommended && h('span', { class: 'pill ok', style: 'margin-left:8px' }, 'recommandé'),
          h('div', { class: 'hint' }, c.name)),
        h('td', {}, gigabytes(c.sizeGB)),
        h('td', {}, h('span', { class: c.fits ? 'pill ok' : 'pill warn' }, c.fits ? gigabytes(c.minRamGB) : `${gigabytes(c.minRamGB)} (juste)`)),
        h('td', { class: 'hint' }, c.note),
        h('td', { class: 'actions' },
          installed.has(c.name) || installed.has(`${c.name}:latest`) ? h('span', { class: 'pill ok' }, 'installé')
            : pulling.has(`pull:${c.name}`) ? h('span', { class: 'pill warn' }, 'en cours…')
              : btn('Télécharger', () => pull(c.name))))))),
    h('div', { class: 'row' }, other, btn('Télécharger', async () => {
      const name = other.value.trim();
      if (name) await pull(name);
    })));
}

function claudeCard(root, status, values) {
  const auth = h('select', { 'aria-label': 'Connexion à Claude', onchange: () => toggle() },
    h('option', { value: 'apikey', selected: values.claudeAuth !== 'account' }, "Clé d'API Anthropic"),
    h('option', { value: 'account', selected: values.claudeAuth === 'account' }, 'Mon compte Claude (abonnement)'));
  const model = h('select', { 'aria-label': 'Modèle Claude' },
    CLAUDE_MODELS.map((m) => h('option', { value: m, selected: m === values.claudeModel }, m)));
  const key = h('input', { type: 'password', class: 'grow', autocomplete: 'off', 'aria-label': "Clé d'API Anthropic",
    placeholder: values.anthropicApiKeySet ? '•••••• (clé enregistrée)' : 'sk-ant-…' });
  const keyRow = h('div', { class: 'row' }, key);
  const accountRow = h('div', { class: 'row' },
    status.claudeCli ? h('span', { class: 'pill ok' }, 'Claude Code détecté') : h('span', { class: 'pill warn' }, 'Claude Code introuvable'),
    h('span', { class: 'hint' }, 'Utilise votre abonnement via la commande « claude » (installez Claude Code puis « claude login »).'));
  function toggle() {
    keyRow.classList.toggle('hidden', auth.value !== 'apikey');
    accountRow.classList.toggle('hidden', auth.value === 'apikey');
  }
  toggle();
  return cardWith('✨ Claude (facultatif)', values.claudeEnabled ? 'activé' : 'désactivé',
    h('div', { class: 'hint' }, 'Pour les cas ambigus et la rédaction des réponses. Les mails que le modèle local juge '
      + 'privés ne lui sont jamais envoyés sans votre accord, mail par mail.'),
    h('div', { class: 'row' }, auth, model),
    keyRow,
    accountRow,
    h('div', { class: 'row' },
      checkBox('Utiliser Claude', values.claudeEnabled, (on) => saveConfig({ claudeEnabled: on })),
      btn('💾 Enregistrer', async () => {
        const changes = { claudeModel: model.value, claudeAuth: auth.value };
        if (key.value) changes.anthropicApiKey = key.value;
        await saveConfig(changes, 'Claude enregistré');
        renderAI(root);
      }, 'primary'),
      btn('🧪 Tester', async () => {
        const r = await j('api/ai/test-claude', { method: 'POST', body: { model: model.value } });
        toast(`Claude répond « ${r.answer ?? ''} » en ${seconds(r.ms)} s`);
      })));
}

async function renderAI(root) {
  stopAiPoller();
  const drawing = ++aiDrawing;
  root.replaceChildren(h('div', { class: 'page' }, h('p', { class: 'hint' }, 'Chargement…')));
  let status;
  let values;
  try {
    const [s, config] = await Promise.all([j('api/ai/status'), j('api/mail/config')]);
    status = s;
    values = (config && config.values) || {};
  } catch (e) {
    if (drawing === aiDrawing) root.replaceChildren(h('div', { class: 'page' }, h('p', {}, e.message)));
    return;
  }
  if (drawing !== aiDrawing || view !== 'ai') return;
  status.ollama = status.ollama || {};
  status.jobs = Array.isArray(status.jobs) ? status.jobs : [];

  const jobsBox = h('div', { class: 'card ai-jobs' });
  drawJobs(jobsBox, status.jobs);
  root.replaceChildren(h('div', { class: 'page' },
    h('h1', {}, "Modèles d'analyse"),
    h('p', { class: 'sub' }, 'Le tri passe par les règles, puis le modèle local (sur ce PC, rien ne sort), puis Claude '
      + 'seulement pour ce qui reste incertain ou sensible.'),
    state.aiSetupPending && h('div', { class: 'banner' },
      h('b', {}, "Installer le modèle d'analyse local ? "),
      h('span', { class: 'hint' }, `Ollama puis ${status.recommended} (adapté à vos ${gigabytes(status.ramGB)} de mémoire). `
        + 'Téléchargement de plusieurs Go, une seule fois.'),
      h('div', { class: 'row' },
        btn('Tout installer maintenant', () => installAll(root, status, status.recommended), 'primary'),
        btn('Plus tard', async () => {
          await j('_ai-setup-done', { method: 'POST' }).catch(() => {});
          state.aiSetupPending = false;
          renderAI(root);
        }))),
    localCard(root, status, values),
    catalogCard(root, status),
    jobsBox,
    claudeCard(root, status, values),
    h('p', { class: 'hint' }, 'Seuils de confiance, délais et consignes : menu Mail → ⚙ (Réglages du tri).')));

  let wasRunning = isRunning(status.jobs);
  aiPoller = setInterval(async () => {
    let now;
    try {
      now = await j('api/ai/status');
    } catch {
      return;
    }
    if (drawing !== aiDrawing) return;
    const jobs = Array.isArray(now.jobs) ? now.jobs : [];
    drawJobs(jobsBox, jobs);
    const running = isRunning(jobs);
    if (wasRunning && !running) renderAI(root);
    wasRunning = running;
  }, AI_POLL_MS);
  timers.push(aiPoller);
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
    const c = BMTheme.colours(theme.id) || AUTO_PREVIEW;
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
    h('h1', {}, 'Paramètres'),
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
