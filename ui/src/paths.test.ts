import { describe, expect, it } from 'vitest';

import { currentServerId, profileUrl, serverModsPath, serverPath } from './paths';
import { SITE_HOST, SITE_URL } from './site';

describe('links from ids and names', () => {
  it.each([
    ['mc', '/servers/mc'],
    ['a/../b', '/servers/a%2F..%2Fb'],
    ['x?y#z', '/servers/x%3Fy%23z'],
  ])('server %j opens %j', (id, path) => {
    expect(serverPath(id)).toBe(path);
    expect(currentServerId(path)).toBe(id);
    expect(currentServerId(serverModsPath(id))).toBe(id);
  });

  it('profile links stay under /users/', () => {
    expect(profileUrl('a/../b')).toBe(`${SITE_URL}/users/a%2F..%2Fb`);
    expect(profileUrl('Zoë Q')).toBe(`${SITE_URL}/users/Zo%C3%AB%20Q`);
  });

  it.each([
    ['/servers/mc/console', 'mc'],
    ['/servers/mc', 'mc'],
    ['/servers/', null],
    ['/mods', null],
    ['/servers/%E0%A4%A', '%E0%A4%A'],
  ])('the current server of %j is %j', (path, id) => {
    expect(currentServerId(path)).toBe(id);
  });

  it('the site defaults to the host of the page policy', () => {
    expect([SITE_URL, SITE_HOST]).toEqual(['https://cindermoorex.com', 'cindermoorex.com']);
  });
});
