// A transport that records every call and answers from a table: a value resolves, an Error rejects with its
// message, a function is called with the arguments and its result (or throw) is the answer. Unknown names
// resolve with null.
import type { EventHandler, Transport } from '../shell/transport';

export type Answer = unknown | Error | ((args: Record<string, unknown> | undefined) => unknown);
export interface Call {
  kind: 'cmd' | 'op';
  name: string;
  args: unknown;
}

export function fakeTransport(answers: Record<string, Answer> = {}) {
  const calls: Call[] = [];
  let emit: EventHandler = () => {};
  const answer = async (name: string, args: Record<string, unknown> | undefined) => {
    if (!(name in answers)) return null;
    let value = answers[name];
    if (typeof value === 'function') {
      try {
        value = await (value as (a: typeof args) => unknown)(args);
      } catch (e) {
        throw e instanceof Error ? e.message : e;
      }
    }
    if (value instanceof Error) throw value.message;
    return value;
  };
  const transport: Transport = {
    command: (name, args) => {
      calls.push({ kind: 'cmd', name, args });
      return answer(name, args);
    },
    operation: (name, args) => {
      calls.push({ kind: 'op', name, args });
      return answer(name, args);
    },
    subscribe: (handler) => {
      emit = handler;
    },
  };
  return {
    transport,
    calls,
    answers,
    emit: (event: string, payload: unknown) => emit(event, payload),
    names: (kind: 'cmd' | 'op') => calls.filter((c) => c.kind === kind).map((c) => c.name),
  };
}

export type FakeTransport = ReturnType<typeof fakeTransport>;
