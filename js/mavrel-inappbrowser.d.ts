// Types of the page module "mavrel/inappbrowser" (js/mavrel-inappbrowser.js).

export type InAppBrowserEventType = 'loadstart' | 'loadstop' | 'loaderror' | 'exit';

export interface InAppBrowserEvent {
  type: InAppBrowserEventType;
  /** Absent on exit. */
  url?: string;
  /** loaderror only. */
  code?: number;
  message?: string;
}

export interface InjectDetails {
  /** Source to run or style text; otherwise `file`, a URL. */
  code?: string;
  file?: string;
}

export interface InAppBrowserRef {
  addEventListener(type: InAppBrowserEventType, listener: (event: InAppBrowserEvent) => void): void;
  removeEventListener(type: InAppBrowserEventType,
                      listener: (event: InAppBrowserEvent) => void): void;
  close(): void;
  show(): void;
  /** The callback receives a list holding the script's value (empty for a file). */
  executeScript(details: InjectDetails, callback: (values: unknown[]) => void): void;
  /** Without a callback: a Promise of the list. */
  executeScript(details: InjectDetails): Promise<unknown[]>;
  insertCSS(details: InjectDetails, callback: () => void): void;
  insertCSS(details: InjectDetails): Promise<void>;
}

export interface InAppBrowser {
  /**
   * `target`: "_self" (default: the app's own view, for the app's own pages and the web pages
   * the whitelist admits; anything else opens in the in-app browser), "_system", or any other
   * name for the in-app browser.
   * `options`: "key=value" pairs separated by commas: location, toolbar, toolbarposition
   * ("top" or "bottom"), closebuttoncaption, hidden, clearcache, clearsessioncache,
   * enableviewportscale, mediaplaybackrequiresuseraction, allowinlinemediaplayback,
   * keyboarddisplayrequiresuseraction, suppressesincrementalrendering, disallowoverscroll,
   * presentationstyle, transitionstyle.
   */
  open(url: string, target?: string, options?: string): InAppBrowserRef;
}
