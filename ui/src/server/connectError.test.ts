import { describe, expect, it } from 'vitest';

import { friendlyConnectError } from './connectError';

const GAME = 'Minecraft';

describe('friendlyConnectError', () => {
  it.each<[string, unknown, string, string]>([
    ['1 steam not running', 'Steam is not running', 'minecraft', 'Steam not running. Start Steam and try again.'],
    ['2 not installed', 'Game not installed', 'minecraft', 'Minecraft not installed on this machine.'],
    ['2 install path', 'No install path configured for x', 'ark', 'Minecraft not installed on this machine.'],
    ['2 not detected', 'client NOT DETECTED', 'ark', 'Minecraft not installed on this machine.'],
    ['3 fivem in the text', 'FiveM failed to spawn', 'test', 'Failed to launch FiveM client. Check your FiveM install.'],
    ['3 fivem engine, "exit" inside "exited"', 'process exited early', 'FiveM', 'Failed to launch FiveM client. Check your FiveM install.'],
    ['4 mod download', 'Mod download timed out', 'minecraft', 'Mod install failed. Check your network and free disk space.'],
    ['4 "mod" inside "mode", install', 'mode install broke', 'minecraft', 'Mod install failed. Check your network and free disk space.'],
    ['5 denied', 'Access denied', 'minecraft', 'Permission denied. Check that your user can write to the game folder.'],
    ['5 permission', 'Permission denied: mods.download', 'minecraft', 'Mod install failed. Check your network and free disk space.'],
    ['5 permission alone', 'no permission', 'minecraft', 'Permission denied. Check that your user can write to the game folder.'],
    ['6 offline', 'Host is offline', 'minecraft', 'Server is unreachable. It may be offline right now.'],
    ['6 unreachable', 'network unreachable', 'minecraft', 'Server is unreachable. It may be offline right now.'],
    ['7 an exception keeps its case', new TypeError('Reading X Failed'), 'minecraft', 'Reading X Failed'],
    ['8 an exception without a message', new Error(''), 'minecraft', 'Failed to connect. Please try again.'],
    ['8 a plain text', 'Something odd', 'minecraft', 'Failed to connect. Please try again.'],
    ['8 server not found', 'Server not found: x', 'minecraft', 'Failed to connect. Please try again.'],
    ['8 no address', 'Web is not online yet: it has no public address.', 'test', 'Failed to connect. Please try again.'],
    ['8 nothing', undefined, 'minecraft', 'Failed to connect. Please try again.'],
    ['8 null', null, 'minecraft', 'Failed to connect. Please try again.'],
  ])('row %s', (_name, failure, engine, expected) => {
    expect(friendlyConnectError(failure, engine, GAME)).toBe(expected);
  });

  it.each([
    ['steam and not running win over install path', 'Steam not running; install path unknown', 'Steam not running. Start Steam and try again.'],
    ['install path wins over mod and download', 'mod download: no install path', 'Minecraft not installed on this machine.'],
    ['an exception is still matched by its text first', new Error('Permission denied'), 'Permission denied. Check that your user can write to the game folder.'],
  ])('%s', (_name, failure, expected) => {
    expect(friendlyConnectError(failure, 'minecraft', GAME)).toBe(expected);
  });
});
