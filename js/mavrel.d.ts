// Types of the page library (js/mavrel.js): the global `mavrel`, its modules by name, and the
// URL the application was opened with. A global declaration: name it in the project's tsconfig
// "files" (or with a triple-slash reference) beside the pages that use it. The modules' own
// types sit beside it, js/mavrel-<name>.d.ts.

/** What the Promise forms of the page modules reject with when the person cancels a picker (a
 * contact, a picture, a capture, a scan) or closes a dialog without an answer. */
interface MavrelCancelError extends Error {
  name: 'CancelError';
  cancelled: true;
  /** The module's own code where it has one (capture: 3, CAPTURE_NO_MEDIA_FILES). */
  code?: number;
}

interface MavrelCancelErrorConstructor {
  new (message?: string, code?: number): MavrelCancelError;
  readonly prototype: MavrelCancelError;
}

/** The bridge: calls of one turn travel together, one message carries at most 64 MiB of JSON text
 * (an ArrayBuffer argument as base64, so up to 48 MiB of binary data per call) and at most 10,000
 * calls; a call larger on its own fails with "The call Service.action is too large for the
 * host: ...". */
interface MavrelExec {
  /** `ended`, optional, hears the host end the call without a result (a picker cancelled, a
   *  dialog closed without an answer). */
  (success: ((...values: any[]) => void) | null, fail: ((...values: any[]) => void) | null,
   service: string, action: string, args?: unknown[], ended?: () => void): void;
  readonly maxMessageLength: number;
  readonly maxMessageCommands: number;
  readonly jsToNativeModes: { MESSAGE: 'message'; IFRAME_NAV: 'iframe'; HASH: 'hash' };
  setJsToNativeBridgeMode(mode: 'message' | 'iframe' | 'hash'): void;
  getJsToNativeBridgeMode(): 'message' | 'iframe' | 'hash';
  nativeFetchMessages(): string;
  nativeCallback(callbackId: string, status: number, message: unknown,
                 keepCallback: 0 | 1 | boolean): string;
  nativeEvalAndFetch(func: () => void): string;
  readonly base64: { encode(value: ArrayBuffer | ArrayBufferView): string;
                     decode(text: string): ArrayBuffer };
}

/** The console plugin ("Console"): lines go to the host's log. */
interface MavrelConsole {
  log(...values: unknown[]): void;
  info(...values: unknown[]): void;
  warn(...values: unknown[]): void;
  error(...values: unknown[]): void;
}

interface MavrelModules {
  'mavrel/exec': MavrelExec;
  'mavrel/console': MavrelConsole;
  'mavrel/test': typeof import('./mavrel-test.js');
  'mavrel/accelerometer': typeof import('./mavrel-accelerometer.js');
  'mavrel/barcodescanner': import('./mavrel-barcodescanner.js').BarcodeScanner;
  'mavrel/battery': typeof import('./mavrel-battery.js');
  'mavrel/camera': import('./mavrel-camera.js').Camera;
  'mavrel/capture': typeof import('./mavrel-capture.js');
  'mavrel/compass': typeof import('./mavrel-compass.js');
  'mavrel/contacts': typeof import('./mavrel-contacts.js');
  'mavrel/device': typeof import('./mavrel-device.js');
  'mavrel/file': typeof import('./mavrel-file.js');
  'mavrel/filetransfer': typeof import('./mavrel-filetransfer.js');
  'mavrel/geolocation': typeof import('./mavrel-geolocation.js');
  'mavrel/inappbrowser': import('./mavrel-inappbrowser.js').InAppBrowser;
  'mavrel/media': typeof import('./mavrel-media.js').default;
  'mavrel-plugin-media.Media': typeof import('./mavrel-media.js').default;
  'mavrel/network': typeof import('./mavrel-network.js');
  'mavrel/notification': import('./mavrel-dialogs.js').Notification;
  'mavrel/vibration': import('./mavrel-dialogs.js').Vibration;
  'mavrel/splashscreen': import('./mavrel-screens.js').SplashScreen;
  'mavrel/statusbar': import('./mavrel-screens.js').StatusBar;
}

interface Mavrel {
  readonly version: string;
  /** Defines a module; a name defined twice throws. */
  define(id: string,
         factory: (require: Mavrel['require'], exports: any, module: { id: string; exports: any })
           => void): void;
  /** A module by name; its page module's script must be loaded (a name never defined throws). */
  require<Name extends keyof MavrelModules>(id: Name): MavrelModules[Name];
  require(id: string): unknown;
  exec: MavrelExec;
  /** Fires a document event now; `data`'s members become the event's. */
  fireDocumentEvent(type: string, data?: Record<string, unknown> | null, noDetach?: boolean): void;
  fireWindowEvent(type: string, data?: Record<string, unknown> | null): void;
  CancelError: MavrelCancelErrorConstructor;
}

/** The document event "openurl": a URL the application was opened with. */
interface MavrelOpenURLEvent extends Event {
  readonly url: string;
  readonly detail: { readonly url: string };
}

declare var mavrel: Mavrel;

interface Window {
  /**
   * Receives each URL the application was opened with (`mavrel run --open-url`, or a desktop
   * hand-over), once the page is ready. It may be defined late, after an `await` or in a module:
   * a URL that came before it waits in the page library and arrives on a later turn. A page may
   * listen for the document event "openurl" instead; the handler, when defined, takes the URLs.
   * A URL neither ever took is reported with a console warning when the page goes (pagehide,
   * unload, or `window.close()`).
   */
  handleOpenURL: ((url: string) => void) | undefined;
}

interface DocumentEventMap {
  /** A URL the application was opened with, when no `handleOpenURL` takes it; one that came
   * before the first listener arrives once a listener is added. */
  openurl: MavrelOpenURLEvent;
}

interface Navigator {
  /** The capture module, also `mavrel.require('mavrel/capture')`, once its script is loaded. */
  device?: { capture?: typeof import('./mavrel-capture.js') };
}
