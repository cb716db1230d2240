// Mail client: the "Boîte" tab (unified inbox and per-account folders), the reader with its
// clean-up dialogs, and the composer with Claude's writing aids. Fills the hooks of `MailUI`.
// A mail's HTML never enters this page: it is shown in a sandboxed frame that runs no script.
'use strict';

(() => {
  const { h, api, post, btn, panel, clickable, shortDate, clip } = MailUI;
  const enc = encodeURIComponent;
  const errorText = (e) => (e && e.message ? e.message : String(e));
  const fail = (e) => MailUI.toast(`Erreur : ${errorText(e)}`, true);
  const note = (text) => h('div', { class: 'feed-status' }, text);

  const PAGE = 40;
  const ATTACHMENTS_MAX = 20000000;
  const inbox = { accounts: [], acct: 'all', folder: 'INBOX', query: '', offset: 0 };

  // ---- Formats ------------------------------------------------------------------------------

  function size(bytes) {
    const n = Number(bytes) || 0;
    if (n > 1000000) return `${(n / 1000000).toFixed(1)} Mo`;
    return `${Math.max(1, Math.round(n / 1000))} Ko`;
  }
  const person = (p) => (p && (p.name || p.address)) || '';
  const persons = (list) => (Array.isArray(list) ? list : []).map(person).filter(Boolean);
  // The browser's French numeric form: 05/03/2025 14:05:09.
  function fullDate(date) {
    const d = new Date(date);
    return Number.isNaN(d.getTime()) ? '' : d.toLocaleString('fr-FR');
  }
  // Panel titles: the subject's first 40 characters.
  const TITLE_CHARS = 40;
  const senderText = (p) => (p && p.name ? `${p.name} <${p.address ?? ''}>` : (p && p.address) || '');
  const accountOf = (id) => inbox.accounts.find((a) => a.id === id);

  async function loadAccounts() {
    const list = await api('/accounts');
    inbox.accounts = Array.isArray(list) ? list : [];
    return inbox.accounts;
  }

  // ---- "Boîte" ------------------------------------------------------------------------------

  function accountChip(label, value, color) {
    const chip = h('button', {
      type: 'button',
      class: inbox.acct === value ? 'mail-chip active' : 'mail-chip',
      'aria-pressed': String(inbox.acct === value),
      style: color ? `border-color:${color}` : null,
      onclick: () => {
        inbox.acct = value;
        inbox.folder = 'INBOX';
        MailUI.rerender();
      },
    }, color ? h('span', { class: 'mail-dot', style: `background:${color}` }) : null, label);
    return chip;
  }

  function row(message, sentMode) {
    const account = accountOf(message.accountId);
    const color = (account && account.color) || '#888';
    const first = Array.isArray(message.to) && message.to.length ? message.to[0] : null;
    const who = sentMode ? `→ ${person(first)}` : person(message.from);
    const category = message.category && message.category !== 'client'
      ? h('span', { class: `mail-cat cat-${message.category}` }, MailUI.CAT[message.category] ?? String(message.category))
      : null;
    const item = h('div', { class: message.seen ? 'mail-item' : 'mail-item unread' },
      h('span', { class: 'mail-dot', style: `background:${color}`, title: account ? account.label : '' }),
      h('div', { class: 'mail-item-main' },
        h('div', { class: 'mail-item-top' },
          h('span', { class: 'mail-item-from' }, who),
          h('span', { class: 'mail-age' }, shortDate(message.date))),
        h('div', { class: 'mail-item-subj' },
          message.flagged ? '⭐ ' : '', message.hasAttachments ? '📎 ' : '', message.subject ?? '', category ? ' ' : '', category)));
    return clickable(item, () => {
      item.classList.remove('unread');
      MailUI.openReader(message.accountId, message.folder || inbox.folder, message.uid);
    });
  }

  async function folderList(box, id) {
    let folders;
    try {
      folders = await api(`/accounts/${enc(id)}/folders`);
    } catch (e) {
      box.append(note(`Dossiers indisponibles : ${errorText(e)}`));
      return;
    }
    const select = h('select', {
      class: 'mail-folders',
      'aria-label': 'Dossier',
      onchange: () => {
        inbox.folder = select.value;
        MailUI.rerender();
      },
    }, (Array.isArray(folders) ? folders : []).map((f) => h('option', { value: f.path, selected: f.path === inbox.folder },
      f.unseen ? `${f.name} (${f.unseen})` : f.name)));
    box.append(select);
  }

  async function viewInbox(box) {
    const accounts = await loadAccounts();
    if (!accounts.length) {
      box.append(note('Aucun compte. Ouvrez ⚙ pour en ajouter un.'));
      return;
    }
    if (inbox.acct !== 'all' && !accountOf(inbox.acct)) inbox.acct = 'all';
    const one = inbox.acct !== 'all';

    box.append(h('div', { class: 'mail-chips' }, accountChip('Toutes', 'all'),
      accounts.map((a) => accountChip(a.label, a.id, a.color))));
    const search = h('input', {
      type: 'search', class: 'mail-instr', placeholder: 'Rechercher…', 'aria-label': 'Rechercher', value: inbox.query,
      onkeydown: (event) => {
        if (event.key !== 'Enter') return;
        inbox.query = search.value.trim();
        MailUI.rerender();
      },
      // the field's ✕ empties it without Enter: the whole list comes back
      oninput: () => {
        if (search.value || !inbox.query) return;
        inbox.query = '';
        MailUI.rerender();
      },
    });
    box.append(h('div', { class: 'mail-toolbar' }, search,
      btn('✏ Écrire', () => MailUI.openComposer({ accountId: one ? inbox.acct : undefined }), 'primary')));
    if (one) await folderList(box, inbox.acct);

    const sentMode = one && /sent|envoy/i.test(inbox.folder);
    const list = h('div', { class: 'mail-list' });
    box.append(list);
    inbox.offset = 0;
    const query = inbox.query ? `&q=${enc(inbox.query)}` : '';

    const loadPage = async () => {
      let messages;
      try {
        messages = one
          ? await api(`/accounts/${enc(inbox.acct)}/messages?folder=${enc(inbox.folder)}&offset=${inbox.offset}&limit=${PAGE}${query}`)
          : await api(inbox.query ? `/unified?q=${enc(inbox.query)}` : '/unified');
      } catch (e) {
        list.append(note(`Erreur : ${errorText(e)}`));
        return;
      }
      messages = Array.isArray(messages) ? messages : [];
      if (!messages.length && inbox.offset === 0) {
        list.append(note(inbox.query ? 'Aucun résultat.' : 'Dossier vide.'));
        return;
      }
      list.append(...messages.map((m) => row(m, sentMode)));
      if (one && messages.length >= PAGE) {
        const more = h('div', { class: 'mail-more-row' }, btn('Charger plus', async () => {
          more.remove();
          inbox.offset += PAGE;
          await loadPage();
        }));
        list.append(more);
      }
    };
    await loadPage();
  }

  // ---- Reader -------------------------------------------------------------------------------

  // The frame's document: a fixed head (no script, pictures inline only until allowed, links
  // to a new window), then the mail's HTML as it came.
  function htmlDoc(html, remote) {
    const images = remote ? "data: https: http:" : 'data:';
    return '<!DOCTYPE html><meta charset="utf-8">'
      + `<meta http-equiv="Content-Security-Policy" content="default-src 'none'; img-src ${images}; style-src 'unsafe-inline'; font-src data:">`
      + '<base target="_blank">'
      + '<style>body{margin:8px;font:14px/1.45 system-ui,sans-serif;color:#111;background:#fff;overflow-wrap:anywhere;word-break:break-word}'
      + 'img{max-width:100%;height:auto}</style>'
      + String(html);
  }

  function htmlFrame(html) {
    const frame = h('iframe', {
      class: 'mail-frame',
      title: 'Contenu du message',
      sandbox: 'allow-popups allow-popups-to-escape-sandbox',
      referrerpolicy: 'no-referrer',
    });
    frame.srcdoc = htmlDoc(html, false);
    const show = h('button', {
      type: 'button',
      class: 'mail-btn',
      onclick: () => {
        frame.srcdoc = htmlDoc(html, true);
        show.remove();
      },
    }, '🖼 Afficher les images distantes');
    return [show, frame];
  }

  const accountPath = (id) => `/accounts/${enc(id)}`;
  const leave = (p) => {
    p.close();
    MailUI.rerender();
  };

  async function openReader(id, folder, uid) {
    if (!inbox.accounts.length) {
      try {
        await loadAccounts();
      } catch (e) {
        // the reader still opens; the account's label is left out
      }
    }
    const p = panel('Message');
    p.body.append(note('Chargement…'));
    let msg;
    try {
      msg = await api(`/accounts/${enc(id)}/message?folder=${enc(folder)}&uid=${enc(uid)}`);
    } catch (e) {
      p.body.replaceChildren(note(`Impossible d’ouvrir ce mail : ${errorText(e)}`));
      return;
    }
    const ref = { folder, uid, messageId: msg.messageId };
    const account = accountOf(id);
    const triage = msg.triage && typeof msg.triage === 'object' ? msg.triage : null;
    const from = msg.from || {};
    // The composer fetches a forwarded mail's attachments by this folder and number.
    const original = { ...msg, folder, uid };
    const compose = (mode, extra) => MailUI.openComposer({
      accountId: id, mode, original, triageId: triage ? triage.id : undefined, ...extra,
    });

    let flagged = Boolean(msg.flagged);
    const star = btn(flagged ? '⭐' : '☆', async () => {
      await post(`${accountPath(id)}/flag`, { folder, uid, flag: 'flagged', on: !flagged });
      flagged = !flagged;
      star.textContent = flagged ? '⭐' : '☆';
    });
    star.setAttribute('aria-label', 'Suivi');

    const move = h('select', { class: 'mail-move', 'aria-label': 'Déplacer' }, h('option', { value: '' }, '🗂 Déplacer…'));
    move.addEventListener('change', async () => {
      if (!move.value) return;
      try {
        await post(`${accountPath(id)}/move`, { ...ref, target: move.value });
      } catch (e) {
        move.value = '';
        fail(e);
        return;
      }
      MailUI.toast('Déplacé');
      leave(p);
    });
    api(`/accounts/${enc(id)}/folders`).then((folders) => {
      for (const f of Array.isArray(folders) ? folders : []) move.append(h('option', { value: f.path }, f.name));
    }).catch(() => {});

    const summary = h('div', { class: 'mail-summary hidden', role: 'status' });
    const filePill = (type) => h('span', { class: 'mail-pill ok' }, `👤 ${type ?? ''}`);
    const contact = msg.contact && typeof msg.contact === 'object'
      ? filePill(msg.contact.type)
      : btn('+ Fiche client', async () => {
        await post('/contacts', { address: from.address, name: from.name, type: 'client' });
        MailUI.toast('Fiche créée');
        // the file exists now: a second click would only be refused
        contact.replaceWith(filePill('client'));
      });
    const attachments = Array.isArray(msg.attachments) ? msg.attachments : [];
    const percent = triage ? Math.round((Number(triage.confidence) || 0) * 100) : 0;

    p.body.replaceChildren(h('div', { class: 'mail-reader' },
      h('div', { class: 'mail-actions sticky' },
        btn('↩ Répondre', () => compose('reply'), 'primary'),
        btn('↩↩ Tous', () => compose('replyAll')),
        btn('➡ Transférer', () => compose('forward')),
        star,
        btn('✉ Non lu', async () => {
          await post(`${accountPath(id)}/flag`, { folder, uid, flag: 'seen', on: false });
          MailUI.toast('Marqué non lu');
          leave(p);
        }),
        move,
        btn('🗑', async () => {
          if (!window.confirm('Supprimer ce message ?')) return;
          await post(`${accountPath(id)}/delete`, ref);
          MailUI.toast('Supprimé');
          leave(p);
        })),
      h('h2', { class: 'mail-read-subj' }, msg.subject ?? ''),
      h('div', { class: 'mail-read-line' }, `De : ${person(from)} <${from.address ?? ''}>`),
      h('div', { class: 'mail-read-line' }, `À : ${persons([...(msg.to || []), ...(msg.cc || [])]).join(', ')}`),
      h('div', { class: 'mail-read-line dim' }, fullDate(msg.date), account ? ` · ${account.label}` : ''),
      triage ? h('div', { class: 'mail-read-line dim' },
        `${MailUI.CAT[triage.category] ?? String(triage.category ?? '')} (${percent} %) — `
        + `${(Array.isArray(triage.reasons) ? triage.reasons : []).join(' ; ')}`) : null,
      triage && MailUI.learnedNote(triage) ? h('div', { class: 'mail-read-line dim' }, MailUI.learnedNote(triage)) : null,
      h('div', { class: 'mail-toolbar wrap' },
        btn('🤖 Résumer', async () => {
          summary.classList.remove('hidden');
          summary.textContent = 'Claude lit le message…';
          try {
            const answer = await post('/ai/summarize', { accountId: id, folder, uid });
            summary.textContent = `🤖 ${answer.text ?? ''}`;
          } catch (e) {
            summary.classList.add('hidden');
            throw e;
          }
        }),
        btn('🤖 Répondre avec Claude', () => compose('reply', { focusAi: true })),
        contact),
      summary,
      h('div', { class: 'mail-toolbar wrap' },
        btn('🚫 Se désabonner', () => startUnsubscribe(p, id, ref, msg)),
        btn('🗑 Tous les mails de cet expéditeur', () => deleteAllFromSender(p, id, ref, from))),
      attachments.length ? h('div', { class: 'mail-chips' }, attachments.map((a) => h('a', {
        class: 'mail-chip',
        href: `api/mail/accounts/${enc(id)}/attachment?folder=${enc(folder)}&uid=${enc(uid)}&index=${enc(a.index)}`,
        download: a.name ?? '',
      }, `📎 ${a.name ?? ''} (${size(a.size)})`))) : null,
      msg.cut ? h('div', { class: 'mail-read-line dim', role: 'note' },
        'Ce mail est très long : seul son début est affiché.') : null,
      msg.html ? htmlFrame(msg.html)
        : h('pre', { class: 'mail-plain' }, msg.text ? String(msg.text) : '(message vide)')));
    p.title.textContent = clip(msg.subject, TITLE_CHARS);
  }

  // ---- Clean-up dialogs ---------------------------------------------------------------------

  // A dialog over everything; Escape does what `dismiss` does, and only while it is on top.
  function modal(label, dismiss, ...content) {
    const box = h('div', { class: 'mail-modal-box' }, ...content);
    const layer = h('div', { class: 'mail-modal', role: 'dialog', 'aria-modal': 'true', 'aria-label': label }, box);
    document.body.append(layer);
    MailUI.layer(layer, dismiss);
    return layer;
  }

  // The latest mails of a group, newest first, and why acting on all of a sender needs care.
  const latestList = (group) => h('ul', { class: 'mail-latest' },
    (Array.isArray(group && group.latest) ? group.latest : [])
      .map((m) => h('li', {}, `${shortDate(m.date)} · ${m.subject ?? ''}`)));
  const cautionList = (cautions) => (Array.isArray(cautions) && cautions.length
    ? h('div', { role: 'note' }, h('ul', { class: 'mail-cautions' }, cautions.map((c) => h('li', {}, `⚠ ${c}`)))) : null);
  const plainButton = (label, extraClass) => h('button', { type: 'button', class: extraClass ? `mail-btn ${extraClass}` : 'mail-btn' }, label);

  // The choices of what goes to the trash after a success; nothing acts on every mail of the
  // address unless the user picks it here, having seen how many and which.
  function scopeChoices(preview) {
    const list = preview.list && Number(preview.list.count) > 0 ? preview.list : null;
    const sender = preview.sender && Number(preview.sender.count) > 0 ? preview.sender : null;
    const options = [];
    const option = (value, label, ...more) => {
      const input = h('input', { type: 'radio', name: 'mail-unsub-scope', value });
      options.push(input);
      return h('div', { class: 'mail-scope-option' }, h('label', { class: 'mail-check' }, input, label), ...more);
    };
    const box = h('fieldset', { class: 'mail-scope' }, h('legend', {}, 'Ensuite'),
      list ? option('list', list.by === 'message' ? 'Mettre ce mail à la corbeille'
        : `Mettre à la corbeille les ${list.count} mail(s) de cette liste`, list.by === 'message' ? null : latestList(list)) : null,
      sender ? option('sender', `Mettre à la corbeille tous les mails de ${preview.address} (${sender.count})`
        + (sender.blocks ? ' et bloquer cette adresse' : ''),
        latestList(sender), cautionList(sender.cautions)) : null,
      option('none', 'Ne rien supprimer'));
    const wanted = options.find((o) => o.value === preview.scope) || options.at(-1);
    wanted.checked = true;
    return { box, value: () => (options.find((o) => o.checked) || wanted).value };
  }

  // The mail that would go out from the user's account, shown whole; sent only when allowed here.
  function mailPreview(letter) {
    const allow = h('input', { type: 'checkbox' });
    const box = h('fieldset', { class: 'mail-letter' }, h('legend', {}, 'Mail de désinscription'),
      h('div', { class: 'mail-read-line' }, `À : ${letter.to ?? ''}`),
      h('div', { class: 'mail-read-line' }, `Objet : ${letter.subject ?? ''}`),
      h('pre', { class: 'mail-plain' }, String(letter.text ?? '')),
      h('label', { class: 'mail-check' }, allow, 'Autoriser l’envoi de ce mail depuis mon compte'));
    return { box, allowed: () => allow.checked };
  }

  function startUnsubscribe(reader, id, ref, msg) {
    const unsub = msg.unsub || {};
    const ways = [[unsub.oneClick, 'lien officiel en un clic'], [unsub.mail, 'demande par mail'],
      [unsub.web, 'page web (Claude s’en occupe)']].filter(([on]) => on).map(([, text]) => text);
    const choices = h('div', {}, note('Chargement…'));
    const output = h('div', { class: 'mail-modal-out', role: 'status' });
    let outcome = 'kept';
    let running = false;
    let cancelling = false;
    let scope = null;
    let letter = null;
    let preview = null;
    const cancel = plainButton('Annuler');
    const launch = plainButton('🚫 Lancer', 'primary');
    launch.disabled = true;
    const layer = modal('Se désabonner', () => cancel.click(),
      h('h3', {}, 'Se désabonner'),
      h('div', { class: 'mail-read-line' }, senderText(msg.from)),
      ways.length ? h('p', {}, `Méthodes trouvées dans ce mail : ${ways.join(', ')}.`) : null,
      choices,
      output,
      h('div', { class: 'mail-toolbar' }, launch, cancel));
    const close = () => {
      const open = layer.isConnected;
      layer.remove();
      if (open && outcome !== 'kept') leave(reader);
    };
    const lock = (on) => {
      for (const input of choices.querySelectorAll('input')) input.disabled = on;
    };

    post(`/accounts/${enc(id)}/unsubscribe/preview`, { folder: ref.folder, uid: ref.uid }).then((answer) => {
      preview = answer;
      scope = scopeChoices(answer);
      letter = answer.mail ? mailPreview(answer.mail) : null;
      const spam = answer.list && answer.list.by !== 'message' ? 'les mails de cette liste iront en spam' : 'ce mail ira en spam';
      choices.replaceChildren(...[
        ways.length ? null : h('p', {}, `Aucun lien de désinscription détecté : ${spam}.`),
        letter ? letter.box : null,
        scope.box].filter(Boolean));
      launch.disabled = false;
      launch.focus();
    }).catch((e) => choices.replaceChildren(h('p', {}, `❌ ${errorText(e)}`)));

    cancel.addEventListener('click', async () => {
      if (!running) {
        close();
        return;
      }
      if (cancelling) return;
      cancelling = true;
      cancel.disabled = true;
      output.replaceChildren('Annulation…');
      // The attempt may not be under way yet when the first request arrives: asked again, a few times.
      for (let tries = 0; tries < 20 && running; tries++) {
        try {
          const { cancelled } = await post(`/accounts/${enc(id)}/unsubscribe/cancel`, { folder: ref.folder, uid: ref.uid });
          if (cancelled) return;
        } catch (e) {
          break;
        }
        await new Promise((resolve) => { setTimeout(resolve, 250); });
      }
      // the engine still ends the attempt at its time limit
      if (running) close();
    });
    launch.addEventListener('click', async () => {
      if (launch.disabled || !preview) return;
      launch.disabled = true;
      lock(true);
      running = true;
      output.replaceChildren('En cours… (jusqu’à deux minutes si Claude doit passer par une page web)');
      const choice = scope.value();
      let result;
      try {
        result = await post(`/accounts/${enc(id)}/unsubscribe`, {
          folder: ref.folder, uid: ref.uid, deleteAll: choice !== 'none', scope: choice === 'sender' ? 'sender' : 'list',
          mail: letter && letter.allowed() ? preview.mail : undefined,
        });
      } catch (e) {
        running = false;
        if (cancelling) {
          close();
          return;
        }
        output.replaceChildren(`❌ ${errorText(e)}`);
        launch.disabled = false;
        lock(false);
        return;
      }
      running = false;
      outcome = result.outcome || 'kept';
      if (!layer.isConnected || (cancelling && !result.ok && outcome === 'kept')) {
        close();
        if (cancelling) MailUI.toast('Désabonnement annulé');
        return;
      }
      const log = Array.isArray(result.log) ? result.log : [];
      const whose = result.scope === 'sender' ? 'de cet expéditeur' : 'de cette liste';
      output.replaceChildren(h('div', {},
        h('div', {}, result.ok ? `✅ Désabonné (${result.method ?? ''}) : ${result.detail ?? ''}`
          : `❌ Désabonnement impossible : ${result.detail ?? ''}`),
        outcome === 'deleted' ? h('div', {}, `🗑 ${result.moved ?? 0} mail(s) ${whose} mis à la corbeille.`) : null,
        outcome === 'spam' ? h('div', {}, `🚫 ${result.moved ?? 0} mail(s) ${whose} placés en spam.`) : null,
        h('details', {}, h('summary', {}, 'Détail'), h('pre', { class: 'mail-plain' }, log.length ? log.join(' | ') : '—'))));
      launch.remove();
      cancel.textContent = 'Fermer';
      cancel.disabled = false;
      cancel.focus();
    });
  }

  async function deleteAllFromSender(reader, id, ref, from) {
    const survey = await post(`/accounts/${enc(id)}/sender/count`, { address: from.address, folder: ref.folder, uid: ref.uid });
    const count = Number(survey.count) || 0;
    if (!count) {
      MailUI.toast('Aucun autre mail de cet expéditeur');
      return;
    }
    const cautions = Array.isArray(survey.cautions) ? survey.cautions : [];
    const go = plainButton('🗑 Mettre à la corbeille', 'danger');
    const cancel = plainButton('Annuler');
    const layer = modal('Tous les mails de cet expéditeur', () => cancel.click(),
      h('h3', {}, 'Tous les mails de cet expéditeur'),
      h('p', {}, `Mettre à la corbeille les ${count} mail(s) de ${senderText(from)} ?`),
      h('div', { class: 'mail-read-line dim' }, 'Les plus récents :'),
      latestList(survey),
      cautionList(cautions),
      h('div', { class: 'mail-toolbar' }, go, cancel));
    cancel.addEventListener('click', () => layer.remove());
    go.addEventListener('click', async () => {
      if (go.disabled) return;
      go.disabled = true;
      let answer;
      try {
        answer = await post(`/accounts/${enc(id)}/sender/delete`, { address: from.address });
      } catch (e) {
        go.disabled = false;
        fail(e);
        return;
      }
      layer.remove();
      MailUI.toast(`${answer.count ?? 0} mail(s) à la corbeille`);
      leave(reader);
    });
    // Someone the user knows, or a forged address, is never cleared out by a stray Enter.
    (cautions.length ? cancel : go).focus();
  }

  // ---- Composer -----------------------------------------------------------------------------

  const AIDS = [
    ['✍ Corriger', null, 'corrige les fautes'],
    ['Plus court', 'Rends ce mail plus court et plus direct', 'raccourcit'],
    ['Plus formel', 'Rends le ton plus formel et professionnel', 'reformule'],
    ['Plus chaleureux', 'Rends le ton plus chaleureux et aimable', 'réchauffe le ton'],
    ['🇬🇧 English', 'Traduis ce mail en anglais professionnel', 'traduit'],
  ];

  const signatureOf = (account) => (account && account.effectiveSignature ? `\n\n${account.effectiveSignature}` : '');
  const addresses = (list) => (Array.isArray(list) ? list : []).map((p) => (p && p.address) || '').filter(Boolean);

  // Threading, recipients, subject and quote of a reply or a forward.
  function answerOf(mode, original, own, given) {
    const from = original.from || {};
    const text = String(original.text ?? '');
    if (mode === 'forward') {
      const subject = String(original.subject ?? '');
      return {
        to: given.to ?? '',
        subject: /^\s*(fwd|tr)\s*:/i.test(subject) ? subject : `Fwd: ${subject}`,
        quote: ['---------- Message transféré ----------', `De : ${person(from)} <${from.address ?? ''}>`,
          `Date : ${fullDate(original.date)}`, `Objet : ${subject}`, '', text].join('\n'),
      };
    }
    // the engine gives the first Reply-To person, or null
    const replyAddress = (original.replyTo && original.replyTo.address) || from.address || '';
    const subject = String(original.subject ?? '');
    const cc = mode === 'replyAll'
      ? addresses([...(original.to || []), ...(original.cc || [])])
        .filter((a) => !own.has(a.toLowerCase()) && a.toLowerCase() !== replyAddress.toLowerCase())
      : [];
    const references = [...(Array.isArray(original.references) ? original.references : []), original.messageId]
      .filter((r) => r);
    return {
      to: replyAddress,
      cc: cc.join(', '),
      subject: /^\s*re\s*:/i.test(subject) ? subject : `Re: ${subject}`,
      inReplyTo: original.messageId || undefined,
      references,
      quote: [`Le ${fullDate(original.date)}, ${person(from)} a écrit :`,
        ...text.split('\n').map((line) => `> ${line}`)].join('\n'),
    };
  }

  function readBase64(file) {
    return new Promise((resolve, reject) => {
      const reader = new FileReader();
      reader.onload = () => {
        const url = String(reader.result);
        resolve(url.slice(url.indexOf(',') + 1));
      };
      reader.onerror = () => reject(new Error('Lecture du fichier impossible'));
      reader.readAsDataURL(file);
    });
  }

  // A forward carries the original's attachments; one that cannot be fetched is reported and left out.
  async function forwardedFiles(accountId, original) {
    const files = [];
    for (const a of Array.isArray(original.attachments) ? original.attachments : []) {
      try {
        const answer = await fetch(`api/mail/accounts/${enc(accountId)}/attachment?folder=${enc(original.folder)}`
          + `&uid=${enc(original.uid)}&index=${enc(a.index)}`);
        if (!answer.ok) throw new Error(String(answer.status));
        files.push(new File([await answer.blob()], a.name ?? 'pièce-jointe', { type: a.type || '' }));
      } catch (e) {
        MailUI.toast(`Pièce jointe non reprise : ${a.name ?? ''}`, true);
      }
    }
    return files;
  }

  async function openComposer(options = {}) {
    // read afresh: an account added or removed since the last reading must not be offered
    try {
      await loadAccounts();
    } catch (e) {
      fail(e);
      return;
    }
    if (!inbox.accounts.length) {
      MailUI.toast('Ajoutez d’abord un compte (⚙).');
      return;
    }
    let original = options.original;
    if (options.replyTo && !original) {
      try {
        original = await api(`/accounts/${enc(options.accountId)}/message?folder=${enc(options.replyTo.folder)}`
          + `&uid=${enc(options.replyTo.uid)}&markRead=0`);
      } catch (e) {
        MailUI.toast(`Mail d’origine introuvable : ${errorText(e)}`, true);
        return;
      }
    }
    const mode = options.mode || (original ? 'reply' : 'new');
    const own = new Set(inbox.accounts.map((a) => String(a.address ?? '').toLowerCase()));
    const answer = original && mode !== 'new' ? answerOf(mode, original, own, options) : {};
    const state = {
      account: accountOf(options.accountId) || (inbox.acct !== 'all' && accountOf(inbox.acct)) || inbox.accounts[0],
      quote: answer.quote || '',
      inReplyTo: answer.inReplyTo,
      references: answer.references || [],
      draftUid: undefined,
      files: [],
      changed: false,
      undo: [],
      lastSignature: '',
      busy: false,
    };
    const subjectText = answer.subject ?? options.subject ?? '';
    if (mode === 'forward' && original) state.files.push(...await forwardedFiles(options.accountId, original));

    const p = panel(mode === 'new' ? 'Nouveau message' : clip(subjectText, TITLE_CHARS));
    const markChanged = () => { state.changed = true; };
    const input = (attrs) => h('input', { ...attrs, oninput: markChanged });

    const fromList = h('select', { 'aria-label': 'De' }, inbox.accounts.map((a) => h('option', {
      value: a.id, selected: a === state.account,
    }, `${a.label} <${a.address}>`)));
    // An e-mail field that takes several addresses ignores a `value` attribute: set the property.
    const to = input({ type: 'email', multiple: true, placeholder: 'À', 'aria-label': 'À' });
    to.value = answer.to ?? options.to ?? '';
    const cc = input({ type: 'email', multiple: true, placeholder: 'Cc', 'aria-label': 'Cc' });
    cc.value = answer.cc ?? '';
    const bcc = input({ type: 'email', multiple: true, placeholder: 'Cci', 'aria-label': 'Cci' });
    const ccRow = h('div', { class: answer.cc ? 'mail-cc' : 'mail-cc hidden' }, cc, bcc);
    const subject = input({ type: 'text', placeholder: 'Objet', 'aria-label': 'Objet', value: subjectText });
    const body = h('textarea', { class: 'mail-compose-body', rows: 12, placeholder: 'Votre message…', 'aria-label': 'Message', oninput: markChanged });
    state.lastSignature = signatureOf(state.account);
    body.value = state.lastSignature;

    fromList.addEventListener('change', () => {
      const before = body.value;
      state.account = accountOf(fromList.value) || state.account;
      if (before === state.lastSignature || !before.trim()) {
        state.lastSignature = signatureOf(state.account);
        body.value = state.lastSignature;
      }
    });

    // Writing aids: one procedure, an undo stack of bodies.
    const status = h('div', { class: 'mail-ai-status', role: 'status' });
    const instruction = h('input', {
      type: 'text', class: 'mail-instr', 'aria-label': 'Consigne pour Claude',
      placeholder: '🤖 Dites à Claude quoi écrire (ex. confirmer le rdv de jeudi 14h)',
    });
    const free = h('input', {
      type: 'text', class: 'mail-instr', 'aria-label': 'Consigne libre',
      placeholder: 'Ou une consigne libre sur le texte (ex. ajoute mes disponibilités)',
    });
    async function aid(verb, request) {
      status.textContent = `Claude ${verb}…`;
      try {
        const result = await request();
        state.undo.push(body.value);
        body.value = String(result.text ?? '');
        state.changed = true;
        status.textContent = 'Fait. ↶ pour annuler.';
      } catch (e) {
        status.textContent = `Erreur : ${errorText(e)}`;
      }
    }
    const rewrite = (text, instructionText) => post('/ai/rewrite', instructionText ? { text, instruction: instructionText } : { text });
    const withoutSignature = () => body.value.replace(state.lastSignature, '').trim();
    const aids = h('div', { class: 'mail-ai' },
      h('div', { class: 'mail-toolbar' }, instruction, btn('🤖 Rédiger', async () => {
        if (!instruction.value.trim()) {
          MailUI.toast('Dites d’abord à Claude ce que vous voulez écrire');
          return;
        }
        const request = { accountId: state.account.id, instruction: instruction.value, to: to.value };
        if (original) request.original = String(original.text ?? '');
        const current = state.lastSignature ? withoutSignature() : body.value.trim();
        if (current) request.current = current;
        await aid('rédige', () => post('/ai/compose', request));
      }, 'primary')),
      h('div', { class: 'mail-chips' },
        AIDS.map(([label, text, verb]) => btn(label, () => aid(verb, () => rewrite(body.value, text)))),
        btn('↶', () => {
          if (state.undo.length) body.value = state.undo.pop();
        })),
      h('div', { class: 'mail-toolbar' }, free, btn('Appliquer', async () => {
        if (!free.value.trim()) return;
        await aid('modifie le texte', () => rewrite(body.value, free.value));
      })),
      status);
    aids.querySelector('.mail-chips .mail-btn:last-child').setAttribute('aria-label', 'Annuler la dernière aide');

    // Attachments.
    const chips = h('div', { class: 'mail-chips' });
    const picker = h('input', { type: 'file', multiple: true, class: 'hidden', 'aria-label': 'Pièces jointes' });
    const drawFiles = () => chips.replaceChildren(...state.files.map((file, i) => h('button', {
      type: 'button',
      class: 'mail-chip',
      'aria-label': `Retirer ${file.name}`,
      onclick: () => {
        state.files.splice(i, 1);
        state.changed = true;
        drawFiles();
      },
    }, `📎 ${file.name} (${size(file.size)}) ✕`)));
    picker.addEventListener('change', () => {
      state.files.push(...picker.files);
      picker.value = '';
      state.changed = true;
      drawFiles();
    });
    drawFiles();

    async function record() {
      const total = state.files.reduce((sum, f) => sum + f.size, 0);
      if (total > ATTACHMENTS_MAX) throw new Error('Pièces jointes trop lourdes (20 Mo max)');
      const attachments = [];
      for (const file of state.files) {
        attachments.push({ name: file.name, type: file.type, base64: await readBase64(file) });
      }
      return {
        accountId: state.account.id,
        to: to.value,
        cc: cc.value,
        bcc: bcc.value,
        subject: subject.value,
        text: state.quote ? `${body.value}\n\n${state.quote}` : body.value,
        inReplyTo: state.inReplyTo,
        references: state.references,
        draftUid: state.draftUid,
        triageId: options.triageId,
        attachments,
      };
    }

    // Only one send or save at a time; a click while one runs is ignored.
    async function once(work) {
      if (state.busy) return;
      state.busy = true;
      try {
        await work();
      } catch (e) {
        fail(e);
      } finally {
        state.busy = false;
      }
    }
    const send = h('button', { type: 'button', class: 'mail-btn primary' }, '📤 Envoyer');
    send.addEventListener('click', () => once(async () => {
      if (!to.value.trim()) throw new Error('Destinataire manquant');
      if (!subject.value.trim() && !window.confirm('Envoyer sans objet ?')) return;
      send.textContent = 'Envoi…';
      try {
        await post('/send', await record());
      } finally {
        send.textContent = '📤 Envoyer';
      }
      state.changed = false;
      p.close();
      MailUI.toast('Message envoyé');
      MailUI.rerender();
    }));
    const save = h('button', { type: 'button', class: 'mail-btn' }, '💾 Brouillon');
    save.addEventListener('click', () => once(async () => {
      const result = await post('/drafts', { ...(await record()), oldUid: state.draftUid });
      state.draftUid = result.uid ?? undefined;
      state.changed = false;
      MailUI.toast('Brouillon enregistré');
    }));

    p.body.append(h('div', { class: 'mail-compose' },
      h('label', { class: 'mail-lbl' }, h('span', { class: 'mail-lbl-name' }, 'De'), fromList),
      h('label', { class: 'mail-lbl' }, h('span', { class: 'mail-lbl-name' }, 'À'), to),
      h('div', {}, h('button', {
        type: 'button', class: 'mail-chip', onclick: () => ccRow.classList.toggle('hidden'),
      }, 'Cc / Cci')),
      ccRow,
      subject,
      aids,
      body,
      state.quote ? h('details', { class: 'mail-quote' }, h('summary', {}, 'Message cité'), h('pre', {}, state.quote)) : null,
      h('div', {}, btn('📎 Joindre', () => picker.click()), picker),
      chips));
    // below the scrolling part, so that it never hides what the message ends with
    p.root.append(h('div', { class: 'mail-panel-foot' }, h('div', { class: 'mail-actions' }, send, save)));

    // Leaving, by the back button or Escape, asks first while something would be lost.
    p.leave = () => {
      if (state.changed && !window.confirm('Abandonner ce message ?')) return;
      p.close();
    };

    setTimeout(() => {
      // never take the caret from a field the user has already gone to
      const current = document.activeElement;
      if (current && p.root.contains(current) && current.matches('input, textarea, select')) return;
      const target = options.focusAi ? instruction : to.value ? body : to;
      if (body.value) body.setSelectionRange(0, 0);
      target.focus();
    }, 50);
  }

  MailUI.views.inbox = viewInbox;
  MailUI.openReader = openReader;
  MailUI.openComposer = openComposer;
})();
