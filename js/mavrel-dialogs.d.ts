// Types of the page modules "mavrel/notification" and "mavrel/vibration" (js/mavrel-dialogs.js).

export interface PromptResult {
  /** The chosen button, 1 for the first. */
  buttonIndex: number;
  input1: string | null;
}

/**
 * One dialog shows at a time, in the order asked. A dialog closed without an answer calls no
 * callback. Without callbacks (neither `callback` nor `failure` a function) a dialog answers a
 * Promise of its answer, which rejects with mavrel.CancelError when the dialog closed without an
 * answer, or with an Error of the host's message when the call is refused.
 */
export interface Notification {
  /** One button; the callback receives 1 when it is chosen. */
  alert(message: string, callback?: undefined, title?: string,
        buttonName?: string): Promise<number>;
  alert(message: string, callback: ((button: number) => void) | undefined, title?: string,
        buttonName?: string, failure?: (message: string) => void): void;
  /** The callback receives the chosen button, 1 for the first. */
  confirm(message: string, callback?: undefined, title?: string,
          buttonLabels?: string[]): Promise<number>;
  confirm(message: string, callback: ((button: number) => void) | undefined, title?: string,
          buttonLabels?: string[], failure?: (message: string) => void): void;
  prompt(message: string, callback?: undefined, title?: string, buttonLabels?: string[],
         defaultText?: string): Promise<PromptResult>;
  prompt(message: string, callback: ((result: PromptResult) => void) | undefined, title?: string,
         buttonLabels?: string[], defaultText?: string,
         failure?: (message: string) => void): void;
  /** Plays the beep `count` times (1 to 10). */
  beep(count?: number): void;
}

export interface Vibration {
  /** Vibrates once, 400 ms unless given (at most 5000). */
  vibrate(milliseconds?: number): void;
}
