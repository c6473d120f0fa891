import { render } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';

import { cssUrl } from './cssUrl';
import { useCssVars, type CssVars } from './useCssVars';

function Box({ vars }: { vars: CssVars }) {
  const ref = useCssVars<HTMLDivElement>(vars);
  return <div ref={ref} data-testid="box" />;
}

describe('useCssVars', () => {
  it('sets values as text and removes null, undefined and empty ones', () => {
    const { getByTestId, rerender } = render(<Box vars={{ '--a': '#fff', '--b': 4, '--c': 'x', '--d': 'y' }} />);
    const box = getByTestId('box');
    expect([box.style.getPropertyValue('--a'), box.style.getPropertyValue('--b')]).toEqual(['#fff', '4']);
    rerender(<Box vars={{ '--a': null, '--b': undefined, '--c': '', '--d': 'y' }} />);
    expect(['--a', '--b', '--c', '--d'].map((n) => box.style.getPropertyValue(n))).toEqual(['', '', '', 'y']);
    expect(box.getAttribute('style')).toBe('--d: y;');
  });

  it('rewrites only when the values change', () => {
    const { getByTestId, rerender } = render(<Box vars={{ '--card-accent': '#22c55e' }} />);
    const set = vi.spyOn(getByTestId('box').style, 'setProperty');
    rerender(<Box vars={{ '--card-accent': '#22c55e' }} />);
    expect(set).not.toHaveBeenCalled();
    rerender(<Box vars={{ '--card-accent': '#ef4444' }} />);
    expect(set).toHaveBeenCalledWith('--card-accent', '#ef4444');
  });

  it('drops a property whose name is no longer given', () => {
    const { getByTestId, rerender } = render(<Box vars={{ '--old': '1' }} />);
    rerender(<Box vars={{ '--new': '2' }} />);
    expect(getByTestId('box').getAttribute('style')).toBe('--new: 2;');
  });
});

describe('cssUrl', () => {
  it.each([
    ['https://cdn.example/banner.png', 'url("https://cdn.example/banner.png")'],
    ['https://x/a).png', 'url("https://x/a).png")'],
    ['https://x/"q".png', 'url("https://x/\\"q\\".png")'],
    ["https://x/it's.png", 'url("https://x/it\'s.png")'],
    ['https://x/a b.png', 'url("https://x/a b.png")'],
    ['https://x/back\\slash', 'url("https://x/back\\\\slash")'],
    ['https://x/a\nb', 'url("https://x/a\\a b")'],
    ['', null],
    [null, null],
  ])('%j', (address, expected) => {
    expect(cssUrl(address)).toBe(expected);
  });

  it('survives the browser parser as one value', () => {
    const el = document.createElement('div');
    el.style.setProperty('--banner', cssUrl('https://x/a") , url("evil'));
    el.style.setProperty('background-image', 'var(--banner)');
    expect(el.style.getPropertyValue('--banner')).toBe('url("https://x/a\\") , url(\\"evil")');
  });
});
