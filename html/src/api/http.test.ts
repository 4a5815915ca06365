import { describe, expect, it } from 'vitest';
import { serverOriginFor } from './http';

const at = (href: string) => {
  const u = new URL(href);
  return { protocol: u.protocol, hostname: u.hostname, port: u.port, origin: u.origin };
};

describe('serverOriginFor', () => {
  it.each([
    ['the program on its default port', undefined, 'http://127.0.0.1:7005/task', 'http://127.0.0.1:7005'],
    ['the program started with --port', undefined, 'http://127.0.0.1:7010/settings', 'http://127.0.0.1:7010'],
    ['the development server', undefined, 'http://127.0.0.1:9001/', 'http://127.0.0.1:7005'],
    ['another host name', undefined, 'http://localhost:5173/', 'http://127.0.0.1:7005'],
    ['another site', undefined, 'https://127.0.0.1:8443/', 'http://127.0.0.1:7005'],
    ['the build names the server', 'http://127.0.0.1:7100/', 'http://127.0.0.1:7010/', 'http://127.0.0.1:7100'],
  ])('%s', (_what, configured, page, expected) => {
    expect(serverOriginFor(configured, at(page))).toBe(expected);
  });

  it('has the default without a page', () => {
    expect(serverOriginFor(undefined, null)).toBe('http://127.0.0.1:7005');
  });
});
