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

/** Throws an Error with `message` (default "assertion failed") unless `value` is truthy. */
export function assert(value: unknown, message?: string): asserts value;

/** Throws unless `actual === expected`, or both are objects with the same JSON. */
export function assertEqual<T>(actual: T, expected: T, message?: string): void;

/**
 * Started by the host, with the token its report lines carry; answers the JSON of the tests
 * registered so far and the token.
 */
export function run(token: string): string;
