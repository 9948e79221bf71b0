import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { deferred } from '../../../tests/unit/fakeBridge';
import { setLocale } from '$lib/i18n/locale';
import { SectionRunner } from './runner.svelte';

beforeEach(() => {
  setLocale('en');
  vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => setLocale('nl'));

describe('settings section runner', () => {
  it('ignores a second action while one runs, and marks the running key busy', async () => {
    const runner = new SectionRunner();
    const first = deferred();
    const second = vi.fn(async () => {});
    const running = runner.run('set-a', () => first.promise);
    expect(runner.busy).toBe('set-a');
    await runner.run('set-b', second);
    expect(second).not.toHaveBeenCalled();
    first.resolve();
    await running;
    expect(runner.busy).toBeNull();
  });

  it.each([
    [{ code: 'JOBS_RUNNING', params: {} }, 'This is possible once no report is being opened.'],
    [{ code: 'INTERNAL_ERROR', params: {} }, "That didn't work. Please try again."],
    ['a framework text', "That didn't work. Please try again."]
  ])('a refusal %j reads %s until the next action starts', async (rejection, text) => {
    const runner = new SectionRunner();
    await runner.run('fetched', () => Promise.reject(rejection));
    expect(runner.failure).toBe(text);
    expect(console.error).toHaveBeenCalledWith('the settings action failed:', rejection);
    const next = deferred();
    const running = runner.run('clear', () => next.promise);
    expect(runner.failure).toBeNull();
    next.resolve();
    await running;
  });

  it('an action whose read afterwards fails counts as failed', async () => {
    const runner = new SectionRunner();
    await runner.run('clear', async () => {
      await Promise.resolve();
      throw { code: 'INTERNAL_ERROR', params: {} };
    });
    expect(runner.failure).toBe("That didn't work. Please try again.");
  });
});
