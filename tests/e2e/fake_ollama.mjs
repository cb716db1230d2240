// A stand-in for Ollama's local API on 127.0.0.1, speaking its real format: /api/version,
// /api/tags, /api/pull (a stream of JSON lines), /api/delete and /api/generate; and one for
// Anthropic's Messages API.
import http from 'node:http';
import { setTimeout as sleep } from 'node:timers/promises';

function listen(t, handler) {
  const server = http.createServer(async (req, res) => {
    let body = '';
    for await (const piece of req) body += piece;
    try {
      await handler(req, body ? JSON.parse(body) : {}, res);
    } catch {
      res.destroy();
    }
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      t.after(() => { server.closeAllConnections(); server.close(); });
      resolve(server.address().port);
    });
  });
}

const send = (res, status, value) => {
  res.writeHead(status, { 'Content-Type': 'application/json' });
  res.end(JSON.stringify(value));
};

// `failures` maps a model name to the error line its download ends with.
export async function startFakeOllama(t, { models = {}, failures = {}, steps = 10, every = 400 } = {}) {
  const held = new Map(Object.entries(models));
  const port = await listen(t, async (req, body, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    if (url.pathname === '/api/version') return send(res, 200, { version: '0.5.7' });
    if (url.pathname === '/api/tags') {
      return send(res, 200, {
        models: [...held].map(([name, size]) => ({ name, model: name, size, modified_at: '2025-01-02T10:00:00Z' })),
      });
    }
    if (url.pathname === '/api/pull' && req.method === 'POST') {
      res.writeHead(200, { 'Content-Type': 'application/x-ndjson' });
      const line = (value) => res.write(`${JSON.stringify(value)}\n`);
      line({ status: 'pulling manifest' });
      const total = 1_900_000_000;
      for (let i = 0; i <= steps; i++) {
        await sleep(every);
        if (failures[body.model] && i === steps / 2) {
          line({ error: failures[body.model] });
          return res.end();
        }
        line({ status: 'pulling 6a0746a1ec1a', digest: 'sha256:6a0746a1ec1a', total, completed: (total / steps) * i });
      }
      line({ status: 'verifying sha256 digest' });
      line({ status: 'writing manifest' });
      line({ status: 'success' });
      held.set(body.model, total);
      return res.end();
    }
    if (url.pathname === '/api/delete' && req.method === 'DELETE') {
      if (!held.delete(body.model)) return send(res, 404, { error: `model '${body.model}' not found` });
      res.writeHead(200);
      return res.end();
    }
    if (url.pathname === '/api/generate' && req.method === 'POST') {
      await sleep(300);
      return send(res, 200, { model: body.model, response: ' OK\n', done: true });
    }
    return send(res, 404, { error: 'not found' });
  });
  return { host: `127.0.0.1:${port}`, held };
}

export async function startFakeAnthropic(t) {
  const port = await listen(t, async (req, body, res) => {
    if (req.url !== '/v1/messages' || req.headers['x-api-key'] !== 'sk-ant-test') {
      return send(res, 401, { type: 'error', error: { type: 'authentication_error', message: 'invalid x-api-key' } });
    }
    await sleep(200);
    return send(res, 200, {
      id: 'msg_test', type: 'message', role: 'assistant', model: body.model, stop_reason: 'end_turn',
      content: [{ type: 'text', text: 'OK' }], usage: { input_tokens: 10, output_tokens: 1 },
    });
  });
  return `http://127.0.0.1:${port}`;
}
