// Types of the page modules "mavrel/media" and "mavrel-plugin-media.Media" (js/mavrel-media.js).

export declare class MediaError extends Error {
  static readonly MEDIA_ERR_ABORTED: 1;
  static readonly MEDIA_ERR_NETWORK: 2;
  static readonly MEDIA_ERR_DECODE: 3;
  static readonly MEDIA_ERR_NONE_SUPPORTED: 4;
  code: number;
  message: string;
}

export interface PlayOptions {
  /** How many times the sound plays; 0 repeats it endlessly. */
  numberOfLoops?: number;
  playAudioWhenScreenIsLocked?: boolean;
}

/** A sound of the page: a file of its folder, "documents://...", an mvlfile:// or http(s) URL. */
export default class Media {
  static readonly MEDIA_NONE: 0;
  static readonly MEDIA_STARTING: 1;
  static readonly MEDIA_RUNNING: 2;
  static readonly MEDIA_PAUSED: 3;
  static readonly MEDIA_STOPPED: 4;
  static readonly MediaError: typeof MediaError;
  /** The host's status calls: kind 1 state, 2 duration, 3 position, 9 error. */
  static onStatus(id: string, kind: number, value: number | { code: number; message: string }): void;
  static get(id: string): Media | undefined;

  /** `src`: an http(s) URL, "documents://name", an mvlfile URL, a file of www/ or of the
   * temporary folder, or an absolute path inside the app's folders (Documents, Library, Caches,
   * temporary, the package) or file systems; any other path is refused. A recording is a .wav
   * file in the temporary folder, Documents or a writable mvlfile URL. */
  constructor(src: string, success?: () => void, error?: (error: MediaError) => void,
              status?: (state: number) => void);
  readonly id: string;
  src: string;
  play(options?: PlayOptions): void;
  pause(): void;
  stop(): void;
  /** Milliseconds from the start; past the end stops the sound. */
  seekTo(milliseconds: number): void;
  /** Seconds, -1 while not playing. */
  getCurrentPosition(success: (seconds: number) => void, error?: (error: unknown) => void): void;
  /** Without callbacks: a Promise of the position in seconds. */
  getCurrentPosition(): Promise<number>;
  /** Seconds, -1 until the sound has played. */
  getDuration(): number;
  /** From 0 to 1. */
  setVolume(volume: number): void;
  /** Records the microphone into the source, which must end in ".wav". */
  startRecord(): void;
  stopRecord(): void;
  release(): void;
}
