// Theme module: loaded in the head before the style sheets, so the first paint already has the
// colours copied in browser storage. The launcher's preferences remain the truth (see app.js).
(function () {
  'use strict';

  const THEMES = [
    { id: 'auto', name: 'Système', tag: "clair ou sombre selon l'appareil" },
    { id: 'tokyo', name: 'Tokyo Night', tag: 'néons froids, nuit de Shinjuku', dark: true,
      bg: '#16161e', card: '#1a1b26', card2: '#24283b', line: '#2f3549', ink: '#c0caf5', muted: '#737aa2',
      accent: '#7aa2f7', accent2: '#bb9af7', ok: '#9ece6a', warn: '#e0af68', err: '#f7768e' },
    { id: 'matrix', name: 'Matrix', tag: 'wake up, Neo…', dark: true,
      bg: '#000a03', card: '#03140a', card2: '#062612', line: '#0e4a22', ink: '#b6ffc8', muted: '#3f8f5a',
      accent: '#00ff66', accent2: '#00b347', ok: '#00ff66', warn: '#e6ff3d', err: '#ff3d3d' },
    { id: 'cyberpunk', name: 'Cyberpunk', tag: 'magenta + cyan, Night City', dark: true,
      bg: '#0b0716', card: '#130c24', card2: '#1e1538', line: '#3a2470', ink: '#ece6ff', muted: '#8a7fb3',
      accent: '#ff2a8a', accent2: '#00f0ff', ok: '#00f0a0', warn: '#ffd300', err: '#ff3355' },
    { id: 'dracula', name: 'Dracula', tag: 'le classique violet', dark: true,
      bg: '#1e1f29', card: '#282a36', card2: '#343746', line: '#44475a', ink: '#f8f8f2', muted: '#7d88b8',
      accent: '#bd93f9', accent2: '#ff79c6', ok: '#50fa7b', warn: '#f1fa8c', err: '#ff5555' },
    { id: 'nord', name: 'Nord', tag: 'fjord arctique, calme', dark: true,
      bg: '#242933', card: '#2e3440', card2: '#3b4252', line: '#4c566a', ink: '#eceff4', muted: '#8f9bb3',
      accent: '#88c0d0', accent2: '#81a1c1', ok: '#a3be8c', warn: '#ebcb8b', err: '#bf616a' },
    { id: 'gruvbox', name: 'Gruvbox', tag: 'rétro chaud, terminal 90s', dark: true,
      bg: '#1d2021', card: '#282828', card2: '#3c3836', line: '#504945', ink: '#ebdbb2', muted: '#a89984',
      accent: '#fabd2f', accent2: '#fe8019', ok: '#b8bb26', warn: '#fabd2f', err: '#fb4934' },
    { id: 'amber', name: 'Ambre CRT', tag: 'moniteur phosphore 1983', dark: true,
      bg: '#0c0700', card: '#160d00', card2: '#221500', line: '#5a3a00', ink: '#ffcc66', muted: '#a87a28',
      accent: '#ffb000', accent2: '#ff7a00', ok: '#ffd060', warn: '#ff9000', err: '#ff4a1a' },
    { id: 'graphite', name: 'Graphite', tag: 'sobre, pro, sans fioritures', dark: true,
      bg: '#0f1114', card: '#16191e', card2: '#1f232a', line: '#2b3039', ink: '#e6e9ef', muted: '#8a93a3',
      accent: '#5ac8fa', accent2: '#a78bfa', ok: '#34d399', warn: '#fbbf24', err: '#f87171' },
    { id: 'solarized', name: 'Solarized', tag: 'clair, papier jauni', dark: false,
      bg: '#fdf6e3', card: '#f5eedb', card2: '#e9e2cc', line: '#d3c9ab', ink: '#2a3f47', muted: '#6f8288',
      accent: '#268bd2', accent2: '#2aa198', ok: '#5f8700', warn: '#b58900', err: '#dc322f' },
    { id: 'paper', name: 'Papier', tag: 'clair neutre, plein jour', dark: false,
      bg: '#f3f4f7', card: '#ffffff', card2: '#eceff4', line: '#d5d9e0', ink: '#1d2330', muted: '#646c7e',
      accent: '#2f6df6', accent2: '#8a4dff', ok: '#1f9d55', warn: '#c98a00', err: '#d63a3a' },
  ];

  const MANAGED = ['--bg', '--bg-elevated', '--bg-raised', '--text', '--text-dim', '--accent', '--accent-strong',
    '--accent-2', '--border', '--danger', '--ok', '--warn', '--on-accent', '--on-danger', '--shadow', '--brand-gradient'];

  const root = document.documentElement;

  function byId(id) {
    return THEMES.find((t) => t.id === id) || THEMES[0];
  }

  // WCAG 2.0 relative luminance of a #rrggbb colour.
  function luminance(hex) {
    const [r, g, b] = [1, 3, 5].map((i) => {
      const c = parseInt(hex.slice(i, i + 2), 16) / 255;
      return c <= 0.03928 ? c / 12.92 : Math.pow((c + 0.055) / 1.055, 2.4);
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  }

  function contrast(a, b) {
    const [x, y] = [luminance(a), luminance(b)].sort((p, q) => q - p);
    return (x + 0.05) / (y + 0.05);
  }

  // `hex` moved by the share `f` toward `toward`, channel by channel.
  function mix(hex, toward, f) {
    const channel = (c, i) => Math.round(parseInt(c.slice(i, i + 2), 16) * (1 - f) + parseInt(toward.slice(i, i + 2), 16) * f);
    return `#${[1, 3, 5].map((i) => channel(hex, i).toString(16).padStart(2, '0')).join('')}`;
  }

  // WCAG AA for text: the colour nearest to `hex`, on the way to `toward`, that reads at 4.5:1 on
  // every surface given. Palettes keep their hue; only tones too close to their surfaces move.
  const TEXT_CONTRAST = 4.5;
  function readable(hex, surfaces, toward) {
    for (let step = 0; step <= 50; step++) {
      const c = mix(hex, toward, step / 50);
      if (surfaces.every((s) => contrast(c, s) >= TEXT_CONTRAST)) return c;
    }
    return toward;
  }

  // The colours a palette is drawn with: its own, with the text tones made readable on its
  // surfaces, and the text on its accent in whichever of its page colour or white reads best
  // (the accent itself moves away from that text when neither reaches the contrast).
  function colours(t) {
    const surfaces = [t.bg, t.card, t.card2];
    const away = t.dark ? '#ffffff' : '#000000';
    const onAccent = contrast(t.accent, t.bg) >= contrast(t.accent, '#ffffff') ? t.bg : '#ffffff';
    const accent = readable(readable(t.accent, [onAccent], onAccent === '#ffffff' ? '#000000' : '#ffffff'), surfaces, away);
    const danger = readable(t.err, surfaces, away);
    return {
      ...t,
      muted: readable(t.muted, surfaces, t.ink),
      accent,
      accent2: readable(t.accent2, surfaces, away),
      ok: readable(t.ok, surfaces, away),
      warn: readable(t.warn, surfaces, away),
      err: danger,
      onAccent: contrast(accent, t.bg) >= contrast(accent, '#ffffff') ? t.bg : '#ffffff',
      onDanger: contrast(danger, t.bg) >= contrast(danger, '#ffffff') ? t.bg : '#ffffff',
    };
  }

  function store(key, value) {
    try {
      localStorage.setItem(key, value);
    } catch (e) {
      // storage off (private browsing): the preferences still restore the theme at start-up
    }
  }

  function read(key) {
    try {
      return localStorage.getItem(key) || '';
    } catch (e) {
      return '';
    }
  }

  function apply(id, mono) {
    const t = byId(id);
    for (const p of MANAGED) root.style.removeProperty(p);
    if (t.id === 'auto') {
      root.removeAttribute('data-theme');
      root.style.removeProperty('color-scheme');
    } else {
      const c = colours(t);
      const set = (p, v) => root.style.setProperty(p, v);
      set('--bg', c.bg);
      set('--bg-elevated', c.card);
      set('--bg-raised', c.card2);
      set('--text', c.ink);
      set('--text-dim', c.muted);
      set('--accent', c.accent);
      set('--accent-strong', c.accent);
      set('--accent-2', c.accent2);
      set('--border', c.line);
      set('--danger', c.err);
      set('--ok', c.ok);
      set('--warn', c.warn);
      set('--on-accent', c.onAccent);
      set('--on-danger', c.onDanger);
      // the gradient is decoration: it keeps the palette's own colours
      set('--brand-gradient', `linear-gradient(135deg, ${t.accent}, ${t.accent2})`);
      if (t.dark) set('--shadow', '0 1px 2px rgba(0,0,0,.35), 0 8px 24px rgba(0,0,0,.4)');
      root.setAttribute('data-theme', t.id);
      root.style.setProperty('color-scheme', t.dark ? 'dark' : 'light');
    }
    if (mono) root.setAttribute('data-font', 'mono');
    else root.removeAttribute('data-font');
    store('bm.theme', t.id);
    store('bm.mono', mono ? '1' : '');
  }

  apply(read('bm.theme') || 'tokyo', read('bm.mono') !== '');

  window.BMTheme = {
    THEMES,
    apply,
    byId,
    // a palette's colours as drawn (the settings page's swatches show them); "auto" has none
    colours: (id) => (byId(id).bg ? colours(byId(id)) : null),
    current: () => root.getAttribute('data-theme') || 'auto',
    mono: () => root.hasAttribute('data-font'),
  };
})();
