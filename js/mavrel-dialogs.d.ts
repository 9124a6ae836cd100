// Types of the page modules "mavrel/notification" and "mavrel/vibration" (js/mavrel-dialogs.js).

export interface PromptResult {
  /** The chosen button, 1 for the first. */
  buttonIndex: number;
  input1: string | null;
}

export interface Notification {
  /** One button; the callback receives 1 when it is chosen. */
  alert(message: string, callback?: (button: number) => void, title?: string, buttonName?: string,
        failure?: (message: string) => void): void;
  /** The callback receives the chosen button, 1 for the first. */
  confirm(message: string, callback?: (button: number) => void, title?: string,
          buttonLabels?: string[], failure?: (message: string) => void): void;
  prompt(message: string, callback?: (result: PromptResult) => void, title?: string,
         buttonLabels?: string[], defaultText?: string,
         failure?: (message: string) => void): void;
  /** Plays the beep `count` times (1 to 10). */
  beep(count?: number): void;
}

export interface Vibration {
  /** Vibrates once, 400 ms unless given (at most 5000). */
  vibrate(milliseconds?: number): void;
}
