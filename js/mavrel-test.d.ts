// Types of the page module "mavrel/test" (part of js/mavrel.js), for an app's test page:
//   const { test, assertEqual } = mavrel.require('mavrel/test');
// `mavrel test APP` runs the registered tests one after the other once "deviceready" has fired.

export interface TestOptions {
  /** Milliseconds a returned promise may take to settle (default 10000). */
  timeout?: number;
}

/**
 * Registers a named test. It passes unless `fn` throws, or returns a promise (any thenable)
 * that rejects or does not settle within the timeout.
 */
export function test(name: string, fn: () => unknown | PromiseLike<unknown>,
                     options?: TestOptions): void;

/**
 * A user's answer to one of the host's screens, as in the devices file's `answers`:
 * `{screen: "dialog", button: 2, text: "typed"}`, `{screen: "contactPicker", pick: 0}`,
 * `{cancel: true}` ...
 */
export interface Answer {
  /** The kind of screen it answers; a screen of another kind is cancelled. */
  screen?: string;
  /** Cancels the screen. */
  cancel?: boolean;
  [field: string]: unknown;
}

/**
 * Answers the screens of the test that is running: its screens take these, in order, before the
 * devices file's `answers`. Those left when the test ends are dropped, and a line
 * `[device] answers left unused by test "NAME": [...]` names them. Calls add to the list. Throws
 * outside a running test, for anything but a list of objects, and for answers whose JSON is
 * longer than about 4000 characters (give those in several calls).
 */
export function answers(list: Answer[]): void;

/** Throws an Error with `message` (default "assertion failed") unless `value` is truthy. */
export function assert(value: unknown, message?: string): asserts value;

/** Throws unless `actual === expected`, or both are objects with the same JSON. */
export function assertEqual<T>(actual: T, expected: T, message?: string): void;

/**
 * Started by the host, with the token its report lines carry; answers the JSON of the tests
 * registered so far and the token.
 */
export function run(token: string): string;
