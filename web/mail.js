// Mail view: the frame with its seven tabs, the triage lists, the client follow-up, the orders,
// the accounts and the sorting settings. Publishes `MailUI`, the toolkit the mail client builds on.
// Everything that comes from mail, a model or the engine goes into the page as text, never markup.
'use strict';

const MailUI = (() => {
  // ---- Toolkit ------------------------------------------------------------------------------

  // The shell's element builder, except that `value` is an attribute (same initial value).
  function h(tag, attrs, ...children) {
    const el = document.createElement(tag);
    for (const [key, value] of Object.entries(attrs || {})) {
      if (key === 'class') el.className = value;
      else if (key.startsWith('on')) el.addEventListener(key.slice(2), value);
      else if (value === false || value == null) continue;
      else el.setAttribute(key, value === true ? '' : String(value));
    }
    for (const child of children.flat()) {
      if (child == null || child === false) continue;
      el.append(child instanceof Node ? child : String(child));
    }
    return el;
  }

  async function api(address, options = {}) {
    const init = { ...options };
    if (options.body !== undefined) {
      init.body = JSON.stringify(options.body);
      init.headers = { 'Content-Type': 'application/json' };
    }
    let answer;
    try {
      answer = await fetch(`api/mail${address}`, init);
    } catch (e) {
      throw new Error('Brindlemark Mail est injoignable');
    }
    let data = {};
    try {
      const text = await answer.text();
      if (text) data = JSON.parse(text) ?? {};
    } catch (e) {
      data = {};
    }
    if (!answer.ok) throw new Error(data && data.error ? String(data.error) : `HTTP ${answer.status}`);
    return data;
  }

  const post = (address, body) => api(address, { method: 'POST', body: body ?? {} });
  const enc = encodeURIComponent;

  // Short messages at one spot; `bad` paints a failure red so it is not missed.
  function toast(message, bad) {
    const el = h('div', { class: bad ? 'mail-toast bad' : 'mail-toast', role: 'status' }, message);
    document.body.append(el);
    setTimeout(() => el.remove(), 3500);
  }
  const fail = (e) => toast(`Erreur : ${e && e.message ? e.message : e}`, true);

  // A mail button stays disabled while its action runs: a double click sends the action once.
  function btn(label, action, extraClass) {
    const button = h('button', {
      type: 'button',
      class: extraClass ? `mail-btn ${extraClass}` : 'mail-btn',
      onclick: async (event) => {
        event.stopPropagation();
        if (button.disabled) return;
        button.disabled = true;
        try {
          await action(event);
        } catch (e) {
          fail(e);
        } finally {
          button.disabled = false;
        }
      },
    }, label);
    return button;
  }

  // Age of a date: minutes, then hours, then days, each rounded.
  function ago(date) {
    const minutes = Math.round((Date.now() - new Date(date).getTime()) / 60000);
    if (Number.isNaN(minutes)) return '';
    if (minutes < 60) return `${Math.max(0, minutes)} min`;
    if (minutes < 1440) return `${Math.round(minutes / 60)} h`;
    return `${Math.round(minutes / 1440)} j`;
  }

  const two = (n) => String(n).padStart(2, '0');

  // Today: 14:05; this year: 05/03; older: 05/03/24.
  function shortDate(date) {
    const d = new Date(date);
    if (Number.isNaN(d.getTime())) return '';
    const now = new Date();
    if (d.toDateString() === now.toDateString()) return `${two(d.getHours())}:${two(d.getMinutes())}`;
    const day = `${two(d.getDate())}/${two(d.getMonth() + 1)}`;
    return d.getFullYear() === now.getFullYear() ? day : `${day}/${two(d.getFullYear() % 100)}`;
  }

  // Runs an action that changes the engine's state, reports it, then redraws the frame.
  async function act(action, okMessage) {
    try {
      await action();
      if (okMessage) toast(okMessage);
    } catch (e) {
      fail(e);
    }
    if (view.tab === 'review') view.bounce = true;
    view.landing = 0; // the user is at work: the page has landed
    await render();
  }

  const CAT = {
    client: '👤 Client',
    order: '📦 Commande',
    carrier: '🚚 Transporteur',
    newsletter: '📰 Newsletter',
    spam: '🗑 Spam',
    notification: '🔔 Notification',
    phishing: '⚠ Arnaque',
    unknown: '❓ À déterminer',
  };
  const catLabel = (category) => CAT[category] ?? String(category ?? '');

  // Something clickable that is not a button still answers Tab and Enter.
  function clickable(el, action) {
    el.tabIndex = 0;
    el.setAttribute('role', 'button');
    el.addEventListener('click', action);
    el.addEventListener('keydown', (event) => {
      if ((event.key === 'Enter' || event.key === ' ') && event.target === el) {
        event.preventDefault();
        action(event);
      }
    });
    return el;
  }

  // Open layers (panels and dialogs), the top one last. Escape asks only the top one to close,
  // wherever the focus is, so a dialog never closes the reader beneath it.
  const layers = [];
  function layer(el, dismiss) {
    layers.push({ el, dismiss });
  }
  document.addEventListener('keydown', (event) => {
    if (event.key !== 'Escape') return;
    for (let i = layers.length - 1; i >= 0; i--) if (!layers[i].el.isConnected) layers.splice(i, 1);
    const top = layers.at(-1);
    if (!top) return;
    event.preventDefault();
    top.dismiss();
  });

  // Overlay panel over the whole window; `close` removes it. `leave` is what the back button and
  // Escape do: the composer makes it ask first while it holds changes.
  function panel(title) {
    const back = h('button', { type: 'button', class: 'mail-btn', title: 'Retour', 'aria-label': 'Retour' }, '←');
    const heading = h('div', { class: 'mail-panel-title' }, title);
    const bar = h('div', { class: 'mail-panel-bar' }, back, heading);
    const body = h('div', { class: 'mail-panel-body' });
    const root = h('div', { class: 'mail-panel', role: 'dialog', 'aria-modal': 'true', 'aria-label': title }, bar, body);
    const opener = document.activeElement;
    const p = {
      root, title: heading, body,
      leave: () => p.close(),
      close() {
        if (!root.isConnected) return;
        root.remove();
        if (opener && opener.isConnected) opener.focus();
      },
    };
    back.addEventListener('click', () => p.leave());
    layer(root, () => p.leave());
    document.body.append(root);
    back.focus();
    return p;
  }

  // What the learned filter decided for a record; nothing when it left the mail to the others.
  function learnedNote(record) {
    if (record.via === 'learned') {
      return record.category === 'phishing' ? '🧮 Arnaque confirmée par le filtre appris' : '🧮 Rangé en spam par le filtre appris';
    }
    const learned = record.learned && typeof record.learned === 'object' ? record.learned : null;
    return learned && learned.verdict === 'legit' ? '🧮 Jugé légitime par le filtre appris' : null;
  }

  // At most `max` characters, cut after a whole word and ended with "…" when something is left out.
  function clip(text, max) {
    const chars = Array.from(String(text ?? ''));
    if (chars.length <= max) return chars.join('');
    const head = chars.slice(0, max).join('');
    return `${head.replace(/\s+\S*$/, '').trimEnd() || head}…`;
  }
  // The engine keeps the first 160 characters of a mail as its snippet: one that long was cut.
  const SNIPPET_CHARS = 160;
  const snippet = (text) => (Array.from(String(text)).length >= SNIPPET_CHARS ? clip(text, SNIPPET_CHARS - 1) : String(text));

  // One triage record: head (folds the body), sender, subject, snippet, confidence, reasons,
  // Claude's opinion, the body loaded at the first unfold (plus `extra` built from the whole
  // record), then the buttons.
  function msgCard(record, { buttons = [], extra, age, done } = {}) {
    const from = record.from || {};
    let loaded = false;
    let loading = false;
    const body = h('div', { class: 'mail-more hidden' });
    const head = h('button', { type: 'button', class: 'mail-head', 'aria-expanded': 'false' },
      h('span', { class: 'mail-marks' },
        h('span', { class: `mail-cat cat-${record.category}` }, catLabel(record.category)),
        // the rules' verdict is shown while a model still has to answer; a decision meanwhile wins
        record.state === 'pending' ? h('span', { class: 'mail-pill pending' }, '⏳ analyse en cours') : null),
      h('span', { class: 'mail-age' }, age ?? ago(record.date)));
    head.addEventListener('click', async () => {
      const opening = body.classList.contains('hidden');
      if (opening && !loaded) {
        if (loading) return;
        loading = true;
        // marked while its text comes, so that a quick redraw leaves it alone as an unfolded one
        head.setAttribute('aria-busy', 'true');
        let whole;
        try {
          whole = await api(`/messages/${enc(record.id)}`);
        } catch (e) {
          return; // stays folded; the next click tries again
        } finally {
          loading = false;
          head.removeAttribute('aria-busy');
        }
        loaded = true;
        body.replaceChildren(h('pre', { class: 'mail-body' }, whole.text ? String(whole.text) : '(vide)'));
        if (extra) body.append(extra(whole));
      }
      body.classList.toggle('hidden', !opening);
      head.setAttribute('aria-expanded', String(opening));
    });
    const percent = Math.round((Number(record.confidence) || 0) * 100);
    const claude = record.claude && typeof record.claude === 'object' ? record.claude : null;
    const reasons = Array.isArray(record.reasons) ? record.reasons : [];
    return h('div', { class: done ? 'mail-card done' : 'mail-card' },
      head,
      h('div', { class: 'mail-from' }, from.name ? `${from.name} ` : '', `<${from.address ?? ''}>`),
      h('div', { class: 'mail-subj' }, record.subject ?? ''),
      record.snippet ? h('div', { class: 'mail-snip' }, snippet(record.snippet)) : null,
      h('div', { class: 'mail-conf', title: `Confiance ${percent}%` }, h('i', { style: `width:${percent}%` })),
      reasons.length ? h('ul', { class: 'mail-reasons' }, reasons.map((r) => h('li', {}, r))) : null,
      claude ? h('div', { class: 'mail-claude' }, `🤖 ${claude.reason ?? ''} (${claude.suggestedAction ?? ''})`) : null,
      learnedNote(record) ? h('div', { class: 'mail-claude' }, learnedNote(record)) : null,
      body,
      h('div', { class: 'mail-actions' }, buttons));
  }

  const note = (text) => h('div', { class: 'feed-status' }, text);

  // ---- Frame --------------------------------------------------------------------------------

  const TABS = [
    ['inbox', 'Boîte', null],
    ['review', 'À traiter', 'review'],
    ['clients', 'Clients', 'clients'],
    ['notifs', 'Notifs', 'notifications'],
    ['orders', 'Commandes', 'orders'],
    ['spam', 'Spam', null],
    ['settings', '⚙', null],
  ];
  const TIMED = new Set(['review', 'notifs', 'orders', 'spam']);
  const REFRESH_MS = 30000;
  // A mail under analysis is settled within seconds: its mark should not stay for half a minute.
  const PENDING_REFRESH_MS = 5000;
  // At start the engine may still be starting or sorting its first mails: the frame looks again
  // every second, at most this many times, until its counts settle.
  const LANDING_LOOKS = 20;
  const LANDING_MS = 1000;

  const view = {
    tab: 'review', bounce: false, timer: null, clientsSub: 'reply', lapsed: false, landing: 0, seen: null, pending: false,
  };
  let drawing = 0; // a newer drawing wins over one still waiting for its answers

  const root = () => document.getElementById('mailRoot');
  const section = () => document.getElementById('v-mail');
  const scroller = () => document.querySelector('.main');

  function statusLine(status) {
    const accounts = Array.isArray(status.accounts) ? status.accounts : [];
    const down = accounts.filter((a) => !(a.status && a.status.connected));
    let text;
    if (!accounts.length) text = 'Aucun compte : ouvrez ⚙ pour en ajouter un.';
    else if (down.length) {
      text = down.map((a) => `🔴 ${a.label ?? ''} : ${(a.status && a.status.error) || 'connexion…'}`).join(' · ');
    } else if (accounts.every((a) => a.status && a.status.mode === 'demo')) {
      text = '🧪 Mode démo (faux mails) — ajoutez votre vrai compte dans ⚙';
    } else text = `🟢 ${accounts.map((a) => a.label ?? '').join(' · ')}`;
    return h('div', { class: down.length ? 'mail-status bad' : 'mail-status' },
      h('div', {}, text),
      status.lastError ? h('div', {}, `⚠ ${status.lastError}`) : null);
  }

  // While the page lands, the choice of tab waits for something to wait in "À traiter" or
  // "Clients" (when nothing comes, "À traiter" stays: an empty "Clients" says nothing), and the
  // quick looks go on until the counts stop moving.
  function land(counts, read) {
    const seen = read ? JSON.stringify(counts) : null;
    const waiting = read && (Number(counts.review) > 0 || Number(counts.clients) > 0);
    if (waiting && view.bounce) {
      if (!Number(counts.review) && view.tab === 'review') view.tab = 'clients';
      view.bounce = false;
    }
    const settled = waiting && seen === view.seen;
    view.seen = seen;
    if (settled || --view.landing <= 0) {
      view.landing = 0;
      view.bounce = false;
    }
  }

  async function render() {
    const mine = ++drawing;
    clearTimeout(view.timer);
    view.timer = null;
    const main = scroller();
    const scroll = main ? main.scrollTop : 0;
    let status = {};
    let read = false;
    try {
      status = await api('/status');
      read = true;
    } catch (e) {
      status = {};
    }
    if (mine !== drawing) return;
    const counts = status.counts || {};
    if (view.landing) land(counts, read);
    else if (view.bounce) {
      if (view.tab === 'review' && !counts.review) view.tab = 'clients';
      view.bounce = false;
    }

    const bar = h('div', { class: 'mail-tabs', role: 'tablist' }, TABS.map(([tab, label, count]) => {
      const n = count ? Number(counts[count]) || 0 : 0;
      return h('button', {
        type: 'button',
        role: 'tab',
        class: tab === view.tab ? 'active' : '',
        'aria-selected': String(tab === view.tab),
        'data-tab': tab,
        'aria-label': tab === 'settings' ? 'Comptes et réglages' : null,
        onclick: () => {
          view.tab = tab;
          view.landing = 0;
          view.bounce = false;
          render();
        },
      }, n ? `${label} (${n})` : label);
    }));
    // A redraw of the tab shown is drawn aside and swapped in whole, so it neither flickers nor
    // loses the scroll; another tab shows at once, from its top, and fills in as its answers come.
    const shown = root().querySelector(':scope > .mail-content');
    const aside = shown && shown.dataset.tab === view.tab;
    const box = h('div', { class: 'mail-content', 'data-tab': view.tab, 'aria-busy': 'true' });
    if (!aside) root().replaceChildren(bar, statusLine(status), box);
    view.pending = false;
    try {
      await TAB_VIEWS[view.tab](box, status);
    } catch (e) {
      box.replaceChildren(note(`Erreur : ${e && e.message ? e.message : e}`));
    }
    if (mine !== drawing) return;
    box.removeAttribute('aria-busy');
    if (aside) root().replaceChildren(bar, statusLine(status), box);
    if (main) main.scrollTop = aside ? scroll : 0;
    const wait = view.landing ? LANDING_MS : !TIMED.has(view.tab) ? 0 : view.pending ? PENDING_REFRESH_MS : REFRESH_MS;
    if (wait) schedule(wait, wait < REFRESH_MS);
  }

  // The next redraw by time; it lapses while the mail view is hidden. A quick look leaves a card
  // the user unfolded, or is unfolding, alone until the usual refresh.
  function schedule(wait, quick) {
    view.timer = setTimeout(() => {
      view.timer = null;
      if (!section() || section().classList.contains('hidden')) view.lapsed = true;
      else if (quick && root().querySelector('.mail-head[aria-expanded="true"], .mail-head[aria-busy="true"]')) schedule(REFRESH_MS - wait, false);
      else render();
    }, wait);
  }

  // ---- "À traiter" --------------------------------------------------------------------------

  const decide = (record, body) => post(`/messages/${enc(record.id)}/decide`, body);

  async function drawReview(box, status) {
    const list = await api('/messages?view=review');
    const c = status.claude || {};
    box.append(note(`🤖 Claude a analysé ${c.total ?? 0} mail(s) — ${c.today ?? 0} aujourd’hui, ${c.week ?? 0} sur 7 jours`));
    if (!Array.isArray(list) || !list.length) {
      box.append(note('Rien à trancher 🎉'));
      return;
    }
    const ordered = [...list.filter((r) => r.state === 'consent'), ...list.filter((r) => r.state !== 'consent')];
    view.pending = list.some((r) => r.state === 'pending');
    box.append(...ordered.map((r) => msgCard(r, {
      buttons: r.state === 'consent' ? [
        btn('✅ Autoriser Claude', () => act(() => post(`/messages/${enc(r.id)}/consent`, { allow: true }), 'Claude va lire ce mail'), 'primary'),
        btn('🚫 Ne pas l’envoyer', () => act(() => post(`/messages/${enc(r.id)}/consent`, { allow: false }), 'Claude ne le lira pas')),
      ] : [
        btn('✅ Légitime', () => act(() => decide(r, { action: 'legit' }), 'Classé légitime')),
        btn('✅ + confiance', () => act(() => decide(r, { action: 'legit', allow: true, scope: 'domain' }), 'Domaine de confiance ajouté'),
          r.proposeAllow ? 'primary' : ''),
        btn('🗑 Spam', () => act(() => decide(r, { action: 'spam' }), 'Rangé en spam')),
        btn('⚠ Arnaque', () => act(() => decide(r, { action: 'phishing' }), 'Rangé en arnaque')),
        btn('⛔ Bannir', async () => {
          if (!confirm(`Bannir ${(r.from && r.from.address) || ''} définitivement ?`)) return;
          await act(() => decide(r, { action: 'ban' }), 'Expéditeur banni');
        }),
        btn('🤖 Demander à Claude', () => act(() => post(`/messages/${enc(r.id)}/analyze`), 'Analyse faite')),
      ],
    })));
  }

  // ---- "Clients" ----------------------------------------------------------------------------

  const CONTACT_TYPES = ['client', 'prospect', 'fournisseur', 'perso', 'contact', 'autre'];

  function replyEditor(record) {
    const to = h('input', { type: 'email', multiple: true, class: 'mail-instr', placeholder: 'À', 'aria-label': 'À' });
    // set live: Chromium drops a value attribute given after `multiple` on an e-mail field
    to.value = (record.replyTo && record.replyTo.address) || (record.from && record.from.address) || '';
    const instructions = h('input', {
      type: 'text', class: 'mail-instr', 'aria-label': 'Consigne pour Claude',
      placeholder: 'Consigne pour Claude (facultatif) : ex. proposer un rdv jeudi',
    });
    const text = h('textarea', { class: 'mail-instr', rows: 8, placeholder: 'Votre réponse…', 'aria-label': 'Votre réponse' });
    text.value = record.replyDraft ?? '';
    const fill = async (action) => {
      try {
        await action();
      } catch (e) {
        fail(e);
      }
    };
    return h('div', { class: 'mail-reply' },
      h('label', { class: 'mail-lbl' }, 'À', to),
      instructions,
      text,
      h('div', { class: 'mail-actions' },
        btn('🤖 Proposer une réponse', () => fill(async () => {
          const answer = await post(`/messages/${enc(record.id)}/suggest`, { instructions: instructions.value });
          text.value = answer.draft ?? '';
        }), 'primary'),
        btn('✍ Corriger les fautes', () => fill(async () => {
          const answer = await post(`/messages/${enc(record.id)}/proofread`, { text: text.value });
          text.value = answer.text ?? '';
        })),
        btn('📤 Envoyer', async () => {
          const addresses = to.value.trim();
          if (!addresses) return;
          if (!confirm(`Envoyer à ${addresses} ?`)) return;
          await act(() => post(`/messages/${enc(record.id)}/reply`, { text: text.value, to: addresses }), 'Réponse envoyée');
        })));
  }

  async function drawClients(box) {
    const sub = h('div', { class: 'mail-tabs sub', role: 'tablist' },
      [['reply', 'À répondre'], ['files', 'Fiches clients']].map(([name, label]) => h('button', {
        type: 'button', role: 'tab', class: view.clientsSub === name ? 'active' : '',
        'aria-selected': String(view.clientsSub === name),
        onclick: () => { view.clientsSub = name; render(); },
      }, label)));
    box.append(sub);
    if (view.clientsSub === 'files') {
      drawContacts(box);
      return;
    }
    const list = await api('/messages?view=clients');
    if (!Array.isArray(list) || !list.length) {
      box.append(note('Aucun mail client.'));
      return;
    }
    box.append(...list.map((r) => {
      const waiting = r.needsReply && !r.handled;
      return msgCard(r, {
        done: !!r.handled,
        age: waiting ? `⏳ attend depuis ${ago(r.date)}` : undefined,
        extra: r.handled ? null : replyEditor,
        buttons: [
          r.handled
            ? btn('↩ Rouvrir', () => act(() => decide(r, { action: 'undone' })))
            : btn('☑ Traité', () => act(() => decide(r, { action: 'done' }), 'Marqué traité'), 'primary'),
          btn('🔔 Pas un client', () => act(() => decide(r, { action: 'notification' }), 'Déplacé dans Notifs')),
          btn('🔔 Toujours pour cet expéditeur', () => act(() => decide(r, { action: 'notification', allow: true }),
            'Cet expéditeur ira toujours dans Notifs')),
          btn('📖 Ouvrir', () => MailUI.openReader(r.accountId, r.folder, r.uid)),
          btn('✏ Répondre en plein écran', () => MailUI.openComposer({
            accountId: r.accountId, replyTo: { folder: r.folder, uid: r.uid }, triageId: r.id,
          })),
          btn('🗑 Spam', () => act(() => decide(r, { action: 'spam' }), 'Rangé en spam')),
        ],
      });
    }));
  }

  function drawContacts(box) {
    const list = h('div', { class: 'mail-list' });
    let asked = 0;
    const load = async () => {
      const mine = ++asked;
      let files;
      try {
        files = await api(`/contacts?q=${enc(search.value)}`);
      } catch (e) {
        if (mine === asked) list.replaceChildren();
        return;
      }
      if (mine !== asked) return;
      if (!Array.isArray(files) || !files.length) {
        list.replaceChildren(note('Aucune fiche. Elles se créent toutes seules avec les mails clients et vos envois.'));
        return;
      }
      list.replaceChildren(...files.map((c) => clickable(h('div', { class: 'mail-item' },
        h('div', { class: 'mail-item-main' },
          h('div', { class: 'mail-item-top' },
            h('span', { class: 'mail-item-from' }, c.name || c.address),
            c.waiting ? h('span', { class: 'mail-pill warn' }, `⏳ ${c.waiting}`)
              : h('span', { class: 'mail-age' }, c.lastContact ? ago(c.lastContact) : '')),
          h('div', { class: 'mail-item-subj' }, c.type ?? '', c.company ? ` · ${c.company}` : '', ` — ${c.address}`))),
      () => openContact(c.address))));
    };
    const search = h('input', {
      type: 'search', class: 'mail-instr', placeholder: 'Rechercher une fiche…', 'aria-label': 'Rechercher une fiche',
      oninput: load,
    });
    const add = btn('+ Nouvelle fiche', async () => {
      const address = prompt('Adresse mail du contact ?');
      if (!address || !address.trim()) return;
      try {
        await post('/contacts', { address: address.trim(), type: 'client' });
      } catch (e) {
        fail(e);
        return;
      }
      await load();
    });
    box.append(h('div', { class: 'mail-toolbar' }, search, add), list);
    load();
  }

  function field(label, input) {
    return h('label', { class: 'mail-field' }, label, input);
  }

  async function openContact(address) {
    const p = panel('Fiche');
    let files;
    try {
      files = await api(`/contacts?q=${enc(address)}`);
    } catch (e) {
      return; // the panel stays empty
    }
    const wanted = String(address).toLowerCase();
    const c = Array.isArray(files) ? files.find((f) => String(f.address).toLowerCase() === wanted) : null;
    if (!c) {
      p.body.append(note('Fiche introuvable.'));
      return;
    }
    const name = h('input', { type: 'text', class: 'mail-instr', value: c.name ?? '' });
    const company = h('input', { type: 'text', class: 'mail-instr', value: c.company ?? '' });
    const phone = h('input', { type: 'tel', class: 'mail-instr', value: c.phone ?? '' });
    const type = h('select', { class: 'mail-instr' },
      CONTACT_TYPES.map((t) => h('option', { value: t, selected: t === c.type }, t)));
    const tags = h('input', {
      type: 'text', class: 'mail-instr', placeholder: 'ex. devis, urgent',
      value: Array.isArray(c.tags) ? c.tags.join(', ') : '',
    });
    const notes = h('textarea', { class: 'mail-instr', rows: 5 });
    notes.value = c.notes ?? '';
    const history = h('div', { class: 'mail-list' });
    p.body.append(h('div', { class: 'mail-contact' },
      h('h3', {}, c.address),
      field('Nom', name), field('Entreprise', company), field('Téléphone', phone), field('Type', type),
      field('Étiquettes', tags), field('Notes', notes),
      h('div', { class: 'mail-actions' },
        btn('💾 Enregistrer', async () => {
          try {
            await api(`/contacts/${enc(c.address)}`, {
              method: 'PATCH',
              body: {
                name: name.value, company: company.value, phone: phone.value, type: type.value, notes: notes.value,
                tags: tags.value.split(',').map((t) => t.trim()).filter(Boolean),
              },
            });
            toast('Fiche enregistrée');
          } catch (e) {
            fail(e);
          }
        }, 'primary'),
        btn('✏ Écrire', () => MailUI.openComposer({ to: c.address })),
        btn('🗑 Supprimer la fiche', async () => {
          if (!confirm('Supprimer cette fiche ?')) return;
          try {
            await api(`/contacts/${enc(c.address)}`, { method: 'DELETE' });
          } catch (e) {
            fail(e);
            return;
          }
          p.close();
          await render();
        })),
      h('h3', {}, 'Historique'),
      history));
    let exchanges = [];
    try {
      exchanges = await api(`/contacts/${enc(c.address)}/history`);
    } catch (e) {
      exchanges = [];
    }
    if (!Array.isArray(exchanges) || !exchanges.length) {
      history.append(note('Aucun échange enregistré.'));
      return;
    }
    history.append(...exchanges.map((x) => {
      const item = h('div', { class: 'mail-item' },
        h('div', { class: 'mail-item-main' },
          h('div', { class: 'mail-item-top' },
            h('span', { class: 'mail-item-from' }, x.dir === 'in' ? '⬇ Reçu' : '⬆ Envoyé',
              x.waiting ? ' · ⏳ attend une réponse' : ''),
            h('span', { class: 'mail-age' }, shortDate(x.date))),
          h('div', { class: 'mail-item-subj' }, x.subject ?? ''),
          x.snippet ? h('div', { class: 'mail-snip' }, snippet(x.snippet)) : null));
      if (x.dir !== 'in') return item;
      return clickable(item, () => MailUI.openReader(x.accountId, x.folder, x.uid));
    }));
  }

  // ---- "Notifs" and "Spam" ------------------------------------------------------------------

  async function drawNotifs(box) {
    const list = await api('/messages?view=notifications');
    if (!Array.isArray(list) || !list.length) {
      box.append(note('Aucune notification.'));
      return;
    }
    box.append(...list.map((r) => msgCard(r, {
      done: !!r.handled,
      buttons: [
        r.handled
          ? btn('↩ Non lu', () => act(() => decide(r, { action: 'undone' })))
          : btn('☑ Lu', () => act(() => decide(r, { action: 'done' })), 'primary'),
        btn('👤 C’est un client', () => act(() => decide(r, { action: 'legit' }), 'Déplacé dans Clients')),
        btn('🗑 Spam', () => act(() => decide(r, { action: 'spam' }), 'Rangé en spam')),
      ],
    })));
  }

  const PROPOSAL_KEYS = ['blockedSenders', 'allowedSenders', 'spamKeywords', 'urgencyKeywords'];

  function proposalCard(proposal) {
    return h('div', { class: 'mail-card mail-proposal' },
      h('div', { class: 'mail-subj' }, 'Proposition de Claude'),
      h('div', { class: 'mail-snip' }, proposal.explanation ?? ''),
      PROPOSAL_KEYS.filter((k) => Array.isArray(proposal[k]) && proposal[k].length)
        .map((k) => h('div', { class: 'mail-claude' }, `${k} : ${proposal[k].join(', ')}`)),
      h('div', { class: 'mail-actions' },
        btn('Appliquer', () => act(() => post('/rules/apply', proposal), 'Règles mises à jour'), 'primary')));
  }

  async function drawSpam(box) {
    const list = await api('/messages?view=spam');
    const area = h('div', { class: 'mail-proposal-area' });
    box.append(h('div', { class: 'mail-toolbar' },
      btn("🤖 Claude : mettre à jour les règles d'après mes corrections", async () => {
        try {
          area.replaceChildren(proposalCard(await post('/rules/suggest')));
        } catch (e) {
          fail(e);
        }
      })), area);
    if (!Array.isArray(list) || !list.length) {
      box.append(note('Aucun spam ni arnaque.'));
      return;
    }
    box.append(...list.map((r) => msgCard(r, {
      buttons: [
        btn('✅ Pas du spam', () => act(() => decide(r, { action: 'legit' }), 'Remis en légitime')),
        btn('⛔ Bannir', () => act(() => decide(r, { action: 'ban' }), 'Expéditeur banni')),
        btn('🗑 Supprimer', async () => {
          if (!confirm('Supprimer ce mail ?')) return;
          await act(() => decide(r, { action: 'delete' }), 'Supprimé');
        }),
      ],
    })));
  }

  // ---- "Commandes" --------------------------------------------------------------------------

  const STEPS = [
    ['confirmed', 'Commandé'],
    ['shipped', 'Expédié'],
    ['out_for_delivery', 'En livraison'],
    ['delivered', 'Livré'],
  ];
  const FINISHED = new Set(['delivered', 'cancelled', 'refunded']);
  const STATUS_CLS = {
    delivered: 'ok', cancelled: 'bad', refunded: 'bad', delayed: 'warn', return: 'warn', attempted: 'warn',
  };
  const orderState = { showOldOrders: false, openOrders: new Set(), pictures: Promise.resolve() };

  const money = (n) => `${Number(n).toFixed(2).replace('.', ',')} €`;
  const day = (date) => {
    const d = new Date(date);
    return Number.isNaN(d.getTime()) ? '' : `${two(d.getDate())}/${two(d.getMonth() + 1)}`;
  };
  function monthName(key) {
    const [y, m] = String(key).split('-').map(Number);
    return new Date(y, m - 1, 1, 12).toLocaleDateString('fr-FR', { month: 'long', year: 'numeric' });
  }

  // The head of a marketplace product name: before the first separator, at most 45 characters.
  function shortName(name) {
    const text = String(name ?? '');
    const cuts = [',', ' - ', ' | '].map((s) => text.indexOf(s)).filter((i) => i >= 0);
    return clip((cuts.length ? text.slice(0, Math.min(...cuts)) : text).trim(), 45);
  }

  function spendingCard(byMonth, months, orders) {
    const largest = Math.max(...months.map((m) => Number(byMonth[m]) || 0)) || 1;
    return h('div', { class: 'mail-card' },
      h('div', { class: 'mail-subj' }, 'Dépenses par mois'),
      months.map((m) => {
        const total = Number(byMonth[m]) || 0;
        const bought = orders.filter((o) => o.total != null && o.status !== 'cancelled' && o.status !== 'refunded'
          && String(o.createdAt || o.updatedAt || '').startsWith(m));
        return h('details', { class: 'spend' },
          h('summary', { class: 'spend-month' },
            h('span', { class: 'spend-label' }, monthName(m)),
            h('span', { class: 'spend-bar' }, h('i', { style: `width:${Math.max(4, Math.round((total / largest) * 100))}%` })),
            h('b', {}, money(total))),
          bought.map((o) => h('div', { class: 'spend-item' },
            h('span', {}, o.items && o.items.length ? shortName(o.items[0]) : (o.orderNumber ?? '')),
            h('span', {}, money(o.total)))));
      }));
  }

  function orderSteps(order, labels) {
    const dates = new Map();
    const others = [];
    const stepOf = (s) => (s === 'attempted' ? 'out_for_delivery' : s);
    for (const event of Array.isArray(order.events) ? order.events : []) {
      const step = stepOf(event.status);
      if (STEPS.some(([s]) => s === step) && !dates.has(step)) dates.set(step, event.date);
      if (!STEPS.some(([s]) => s === event.status)) {
        others.push(`⚠ ${labels[event.status] ?? event.status} le ${day(event.date)}`);
      }
    }
    let last = -1;
    STEPS.forEach(([s], i) => { if (dates.has(s)) last = i; });
    return [
      h('div', { class: 'order-steps' }, STEPS.map(([s, label], i) => h('div', { class: i <= last ? 'order-step lit' : 'order-step' },
        label, h('span', { class: 'order-step-date' }, dates.has(s) ? day(dates.get(s)) : '')))),
      others.length ? h('div', { class: 'order-ref' }, others.join(' · ')) : null,
    ];
  }

  // Pictures only from an https address the engine gave; one picture request at a time.
  function thumb(order) {
    const img = h('img', { class: 'order-thumb hidden', alt: '', loading: 'lazy', referrerpolicy: 'no-referrer' });
    const showPicture = (url) => {
      if (typeof url === 'string' && /^https:\/\//i.test(url)) {
        img.src = url;
        img.classList.remove('hidden');
      }
    };
    if (order.image != null) showPicture(order.image);
    else {
      orderState.pictures = orderState.pictures.then(async () => {
        try {
          showPicture((await api(`/orders/${enc(order.key)}/image`)).url);
        } catch (e) {
          // the picture stays hidden
        }
      });
    }
    return img;
  }

  function orderCard(order, labels) {
    const items = Array.isArray(order.items) ? order.items : [];
    const finished = FINISHED.has(order.status);
    let title;
    if (items.length) title = `${shortName(items[0])}${items.length > 1 ? ` (+${items.length - 1})` : ''}`;
    else if (order.orderNumber) title = `Commande ${order.orderNumber}`;
    else title = `Colis ${order.tracking ?? ''}`;
    const pillClass = order.late ? 'warn' : (STATUS_CLS[order.status] ?? '');
    const ref = [order.orderNumber ? `n° ${order.orderNumber}` : '', order.createdAt ? `du ${day(order.createdAt)}` : '']
      .filter(Boolean).join(' · ');
    const head = h('div', { class: 'order-head' }, thumb(order),
      h('div', { class: 'order-head-text' },
        h('div', { class: 'mail-line' },
          h('span', { class: `mail-pill ${pillClass}` }, `${order.late ? '⏰ ' : ''}${order.statusLabel ?? order.status ?? ''}`),
          h('b', {}, order.total != null ? money(order.total) : '')),
        h('div', { class: 'order-title' }, title),
        ref ? h('div', { class: 'order-ref' }, ref) : null));
    const noteField = h('input', { type: 'text', class: 'mail-instr', placeholder: 'Note…', 'aria-label': 'Note', value: order.note ?? '' });
    const patch = (body) => api(`/orders/${enc(order.key)}`, { method: 'PATCH', body });
    const tracking = [order.tracking ? `Suivi ${order.tracking}` : '', order.carrier ?? ''].filter(Boolean).join(' · ');
    const details = [
      items.length ? h('div', { class: 'mail-snip' }, items.join(' · ')) : null,
      tracking ? h('div', { class: 'order-ref' }, tracking) : null,
      !finished && order.eta ? h('div', { class: 'mail-snip' }, `📅 Livraison prévue ${order.eta}`) : null,
      !finished && /^https?:\/\//i.test(order.trackUrl ?? '')
        ? h('a', { class: 'mail-chip', href: order.trackUrl, target: '_blank', rel: 'noopener noreferrer' }, '🚚 Suivre le colis') : null,
      order.invoice ? h('div', { class: 'mail-snip' }, '🧾 Facture reçue') : null,
      ...orderSteps(order, labels),
      noteField,
      h('div', { class: 'mail-actions' },
        btn('💾 Note', () => act(() => patch({ note: noteField.value }), 'Note enregistrée')),
        btn('🙈 Masquer', () => act(() => patch({ hidden: true })))),
    ];
    if (!finished) return h('div', { class: 'mail-card order' }, head, details);
    const fold = h('details', { class: 'order-done', open: orderState.openOrders.has(order.key) },
      h('summary', {}, head), details);
    fold.addEventListener('toggle', () => {
      if (fold.open) orderState.openOrders.add(order.key);
      else orderState.openOrders.delete(order.key);
    });
    return h('div', { class: 'mail-card order' }, fold);
  }

  async function drawOrders(box) {
    const answer = await api('/orders');
    const orders = Array.isArray(answer.orders) ? answer.orders : [];
    const byMonth = answer.byMonth && typeof answer.byMonth === 'object' ? answer.byMonth : {};
    const labels = answer.labels && typeof answer.labels === 'object' ? answer.labels : {};
    const months = Object.keys(byMonth).sort().reverse().slice(0, 6);
    if (months.length) box.append(spendingCard(byMonth, months, orders));
    if (!orders.length) {
      box.append(note('Aucune commande détectée pour le moment.'));
      return;
    }
    const underway = orders.filter((o) => !FINISHED.has(o.status));
    const finished = orders.filter((o) => FINISHED.has(o.status));
    const monthAgo = Date.now() - 30 * 86400000;
    const recent = finished.filter((o) => orderState.showOldOrders
      || new Date(o.updatedAt || o.createdAt).getTime() > monthAgo);
    if (underway.length) {
      box.append(h('div', { class: 'order-section' }, `En cours (${underway.length})`),
        ...underway.map((o) => orderCard(o, labels)));
    }
    if (finished.length) {
      box.append(h('div', { class: 'order-section' }, `Terminées (${finished.length})`),
        ...recent.map((o) => orderCard(o, labels)));
    }
    const held = finished.length - recent.length;
    if (held) {
      box.append(btn(`Afficher les ${held} plus anciennes`, () => {
        orderState.showOldOrders = true;
        return render();
      }));
    }
  }

  // ---- "⚙": accounts and sorting settings --------------------------------------------------

  const GMAIL = /@(gmail\.com|googlemail\.com)$/i;
  const GOOGLE_APP_PASSWORDS = 'https://myaccount.google.com/apppasswords';

  function check(label, checked) {
    const box = h('input', { type: 'checkbox', checked: !!checked });
    return [h('label', { class: 'mail-field inline' }, box, label), box];
  }

  function accountCard(account) {
    const demo = account.kind === 'demo';
    const st = account.status || {};
    const state = demo ? '🧪 démo' : st.connected ? '🟢 connecté' : `🔴 ${st.error || 'connexion…'}`;
    const label = h('input', { type: 'text', class: 'mail-instr', value: account.label ?? '' });
    const role = h('select', { class: 'mail-instr' },
      h('option', { value: 'pro', selected: account.role !== 'perso' }, 'Professionnel'),
      h('option', { value: 'perso', selected: account.role === 'perso' }, 'Personnel'));
    const [triageRow, triage] = check('Tri automatique (Amazon, arnaques, suivi clients)', account.triage);
    const [notifyRow, notifyAll] = check('Notifier chaque nouveau mail', account.notifyAll);
    const [enabledRow, enabled] = check('Compte actif', account.enabled);
    const signature = h('textarea', { class: 'mail-instr', rows: 3, placeholder: 'Signature (vide = celle par défaut)' });
    signature.value = account.signature ?? '';
    const password = demo ? null : h('input', {
      type: 'password', class: 'mail-instr', autocomplete: 'new-password',
      placeholder: 'Nouveau mot de passe (laisser vide = inchangé)',
    });
    const id = enc(account.id);
    return h('div', { class: 'mail-card account' },
      h('div', { class: 'mail-line' },
        h('span', { class: 'mail-account-name' },
          h('span', { class: 'mail-dot', style: `background:${/^#[0-9a-f]{3,8}$/i.test(account.color ?? '') ? account.color : 'var(--accent)'}` }),
          h('b', {}, account.label ?? '')),
        h('span', { class: 'mail-age' }, state)),
      h('div', { class: 'mail-from' }, account.address ?? ''),
      // saving lives with the settings it saves: a folded card has nothing to save
      h('details', { class: 'mail-account-more' },
        h('summary', {}, 'Réglages du compte'),
        field('Nom affiché', label), field('Usage', role), triageRow, notifyRow, enabledRow,
        field('Signature', signature), password ? field('Mot de passe', password) : null,
        h('div', { class: 'mail-actions' }, btn('💾 Enregistrer', async () => {
          const body = {
            label: label.value, role: role.value, triage: triage.checked, notifyAll: notifyAll.checked,
            enabled: enabled.checked, signature: signature.value,
          };
          if (password && password.value) body.password = password.value;
          try {
            await api(`/accounts/${id}`, { method: 'PATCH', body });
          } catch (e) {
            fail(e);
            return;
          }
          toast('Compte enregistré');
          await render();
        }, 'primary'))),
      h('div', { class: 'mail-actions' },
        btn('🗑 Retirer', async () => {
          if (!confirm(`Retirer ${account.address ?? ''} de l’application ? (le compte lui-même n’est pas supprimé)`)) return;
          try {
            await api(`/accounts/${id}`, { method: 'DELETE' });
          } catch (e) {
            fail(e);
            return;
          }
          await render();
        }, 'danger')));
  }

  function addAccountCard() {
    const address = h('input', {
      type: 'email', class: 'mail-instr', placeholder: 'vous@exemple.fr', autocomplete: 'off', name: 'bm-new-address',
    });
    const password = h('input', { type: 'password', class: 'mail-instr', placeholder: 'Mot de passe', autocomplete: 'new-password' });
    const label = h('input', { type: 'text', class: 'mail-instr', placeholder: 'Nom (ex. Pro, Perso)' });
    const role = h('select', { class: 'mail-instr' },
      h('option', { value: 'pro', selected: true }, 'Professionnel (tri automatique)'),
      h('option', { value: 'perso' }, 'Personnel (boîte simple)'));
    const help = h('div', { class: 'mail-help hidden' },
      'Gmail n’accepte pas votre mot de passe habituel ici : créez un « mot de passe d’application » (compte Google → '
      + 'Sécurité → validation en 2 étapes activée → Mots de passe d’application), puis collez-le ci-dessus. ',
      h('a', { href: GOOGLE_APP_PASSWORDS, target: '_blank', rel: 'noopener' }, 'Ouvrir la page Google'));
    address.addEventListener('input', () => {
      const gmail = GMAIL.test(address.value.trim());
      help.classList.toggle('hidden', !gmail);
      if (gmail) role.value = 'perso';
    });
    const imapHost = h('input', { type: 'text', class: 'mail-instr', placeholder: 'Serveur IMAP (ex. imap.exemple.fr)', 'aria-label': 'Serveur IMAP' });
    const imapPort = h('input', { type: 'number', class: 'mail-instr mail-port', value: 993, 'aria-label': 'Port IMAP' });
    const smtpHost = h('input', { type: 'text', class: 'mail-instr', placeholder: 'Serveur SMTP (ex. smtp.exemple.fr)', 'aria-label': 'Serveur SMTP' });
    const smtpPort = h('input', { type: 'number', class: 'mail-instr mail-port', value: 465, 'aria-label': 'Port SMTP' });
    const manual = h('div', { class: 'mail-manual hidden' },
      h('div', { class: 'mail-lbl' }, h('span', { class: 'mail-lbl-name' }, 'IMAP'), imapHost, imapPort),
      h('div', { class: 'mail-lbl' }, h('span', { class: 'mail-lbl-name' }, 'SMTP'), smtpHost, smtpPort));
    const chip = h('button', {
      type: 'button', class: 'mail-chip', 'aria-expanded': 'false',
      onclick: () => {
        const shown = manual.classList.toggle('hidden') === false;
        chip.classList.toggle('active', shown);
        chip.setAttribute('aria-expanded', String(shown));
      },
    }, 'Réglages avancés (serveur manuel)');
    const output = h('div', { class: 'mail-out', role: 'status' });
    const connect = h('button', {
      type: 'button', class: 'mail-btn primary',
      onclick: async () => {
        if (connect.disabled) return;
        output.textContent = 'Recherche du serveur et test de connexion…';
        connect.disabled = true;
        const body = { address: address.value.trim(), password: password.value, role: role.value };
        if (label.value.trim()) body.label = label.value.trim();
        if (!manual.classList.contains('hidden') && imapHost.value.trim()) {
          const iPort = Number(imapPort.value);
          const sPort = Number(smtpPort.value);
          body.imap = { host: imapHost.value.trim(), port: iPort, secure: iPort === 993 };
          body.smtp = { host: (smtpHost.value.trim() || imapHost.value.trim()), port: sPort, secure: sPort === 465 };
        }
        try {
          await post('/accounts', body);
        } catch (e) {
          output.textContent = `❌ ${e && e.message ? e.message : e}`;
          connect.disabled = false;
          return;
        }
        toast('Compte connecté');
        await render();
      },
    }, 'Connecter');
    return h('div', { class: 'mail-card account-add' },
      h('div', { class: 'mail-subj' }, '+ Ajouter un compte mail'),
      h('div', { class: 'mail-snip' }, 'Adresse + mot de passe suffisent : le serveur est détecté automatiquement.'),
      field('Adresse', address), field('Mot de passe', password), help,
      field('Nom', label), field('Usage', role),
      h('div', { class: 'mail-chips' }, chip), manual,
      h('div', { class: 'mail-actions' }, connect), output);
  }

  // One input per schema field; `read` gives back what is sent.
  function settingInput(entry, values) {
    const value = values[entry.key];
    switch (entry.type) {
      case 'bool': {
        const el = h('input', { type: 'checkbox', checked: value === true });
        return { el, read: () => el.checked };
      }
      case 'select': {
        const options = Array.isArray(entry.options) ? entry.options : [];
        const el = h('select', { class: 'mail-instr' }, options.map((o) => h('option', { value: o, selected: o === value }, o)));
        return { el, read: () => el.value };
      }
      case 'list': {
        const items = Array.isArray(value) ? value : [];
        const el = h('textarea', { class: 'mail-instr', rows: Math.min(8, Math.max(2, items.length + 1)) });
        el.value = items.join('\n');
        return { el, read: () => el.value };
      }
      case 'json': {
        const el = h('textarea', { class: 'mail-instr mono', rows: 8 });
        el.value = JSON.stringify(value ?? null, null, 2);
        return { el, read: () => el.value };
      }
      case 'textarea': {
        const el = h('textarea', { class: 'mail-instr', rows: 3 });
        el.value = value ?? '';
        return { el, read: () => el.value };
      }
      case 'secret': {
        const el = h('input', {
          type: 'password', class: 'mail-instr', autocomplete: 'new-password',
          placeholder: values[`${entry.key}Set`] ? '•••••• (défini)' : '',
        });
        return { el, read: () => el.value };
      }
      case 'number': {
        const el = h('input', { type: 'number', step: 'any', class: 'mail-instr', value: value ?? '' });
        return { el, read: () => el.value };
      }
      default: {
        const el = h('input', { type: 'text', class: 'mail-instr', value: value ?? '' });
        return { el, read: () => el.value };
      }
    }
  }

  // What the learned filter knows, under its switch, and a way to make it forget.
  function filterLine(known) {
    const count = (n, one, many) => `${n} ${n > 1 ? many : one}`;
    const spam = Number(known.spam) || 0;
    const legit = Number(known.legit) || 0;
    let text = `Appris : ${count(spam, 'spam', 'spams')}, ${count(legit, 'mail légitime', 'mails légitimes')}`;
    if (known.learning) text += ` — apprentissage en cours (${Number(known.read) || 0} mails lus)`;
    else if (!known.ready) text += ' — il décide à partir de 50 de chaque';
    return h('div', { class: 'mail-field inline filter-known' }, h('small', { id: 'filter-known' }, text),
      btn('Oublier', async () => {
        if (!confirm('Oublier tout ce que le filtre a appris ? Il réapprendra de vos dossiers et de vos décisions.')) return;
        await act(() => post('/filter/forget'), 'Filtre oublié');
      }));
  }

  async function globalSettings(box) {
    const [config, known] = await Promise.all([api('/config'), api('/filter')]);
    const values = config.values && typeof config.values === 'object' ? config.values : {};
    const schema = Array.isArray(config.schema) ? config.schema : [];
    const readers = {};
    const form = h('div', { class: 'mail-card mail-settings' });
    let group;
    for (const entry of schema) {
      if (entry.group !== group) {
        group = entry.group;
        form.append(h('h4', { class: 'mail-group' }, group ?? ''));
      }
      const input = settingInput(entry, values);
      readers[entry.key] = input.read;
      input.el.id = `set-${entry.key}`;
      const help = entry.help ? h('small', {}, entry.help) : null;
      form.append(entry.type === 'bool'
        ? h('div', { class: 'mail-field inline' }, input.el, h('label', { for: input.el.id }, entry.label ?? entry.key), help)
        : h('div', { class: 'mail-field' }, h('label', { for: input.el.id }, entry.label ?? entry.key), input.el, help));
      if (entry.key === 'learnedFilter') form.append(filterLine(known));
    }
    form.append(h('div', { class: 'mail-actions' },
      btn('💾 Enregistrer et redémarrer la relève', () => act(async () => {
        const body = {};
        for (const [key, read] of Object.entries(readers)) body[key] = read();
        if ('brands' in body) {
          try {
            JSON.parse(body.brands);
          } catch (e) {
            throw new Error('« Marques » : JSON invalide');
          }
        }
        await api('/config', { method: 'PUT', body });
        await post('/restart');
      }, 'Réglages enregistrés'), 'primary'),
      btn('🧪 Vider l’historique de tri', async () => {
        if (!confirm('Effacer tous les mails triés, commandes et fiches clients enregistrés par le tri automatique ?')) return;
        await act(() => post('/reset'), 'Réinitialisé');
      }, 'danger')));
    box.append(form);
  }

  async function drawSettings(box) {
    const accounts = await api('/accounts');
    box.append(h('h3', { class: 'mail-heading' }, 'Comptes'),
      ...(Array.isArray(accounts) ? accounts : []).map(accountCard),
      addAccountCard(),
      h('h3', { class: 'mail-heading' }, 'Réglages du tri, de Claude et des notifications'));
    await globalSettings(box);
  }

  async function drawInbox(box) {
    if (typeof MailUI.views.inbox !== 'function') {
      box.append(note('La boîte de réception n’est pas disponible.'));
      return;
    }
    await MailUI.views.inbox(box);
  }

  const TAB_VIEWS = {
    inbox: drawInbox,
    review: drawReview,
    clients: drawClients,
    notifs: drawNotifs,
    orders: drawOrders,
    spam: drawSpam,
    settings: (box) => MailUI.views.settings(box),
  };

  function start() {
    view.tab = 'review';
    view.bounce = true;
    view.landing = LANDING_LOOKS;
    render();
    // a refresh that fell due while another view was shown comes back with the mail view
    const mailButton = document.querySelector('.side .nav[data-view="mail"]');
    if (mailButton) {
      mailButton.addEventListener('click', () => {
        if (view.lapsed) {
          view.lapsed = false;
          render();
        }
      });
    }
  }

  return {
    h, api, post, toast, btn, ago, act, CAT,
    globalSettings,
    rerender: render,
    views: { inbox: null, settings: drawSettings },
    openReader: () => toast('Le lecteur n’est pas disponible.'),
    openComposer: () => toast('L’éditeur n’est pas disponible.'),
    panel, layer, clip, msgCard, learnedNote, shortDate, clickable, start,
  };
})();

function initMailView() {
  MailUI.start();
}
