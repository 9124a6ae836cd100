// Types of the page module "mavrel/capture" (js/mavrel-capture.js), also navigator.device.capture.

export declare class CaptureError extends Error {
  static readonly CAPTURE_INTERNAL_ERR: 0;
  static readonly CAPTURE_APPLICATION_BUSY: 1;
  static readonly CAPTURE_INVALID_ARGUMENT: 2;
  static readonly CAPTURE_NO_MEDIA_FILES: 3;
  static readonly CAPTURE_NOT_SUPPORTED: 20;
  constructor(code: number);
  name: 'CaptureError';
  code: number;
  /** Readable text of the code, such as "A capture is already running". */
  message: string;
}

export interface MediaFileData {
  codecs: string | null;
  /** Bits per second; 0 when unknown. */
  bitrate: number;
  height: number;
  width: number;
  /** Seconds. */
  duration: number;
}

export declare class MediaFile {
  name: string;
  fullPath: string;
  /** The mvlfile:// URL, when a file system holds the file. */
  localURL?: string;
  type: string | null;
  size: number;
  lastModifiedDate: Date;
  getFormatData(success: (data: MediaFileData) => void, error?: (error: CaptureError) => void): void;
  /** Without callbacks: a Promise of the data, rejected with a CaptureError. */
  getFormatData(): Promise<MediaFileData>;
}

export interface CaptureOptions {
  /** The longest recording, in seconds (audio and video). */
  duration?: number;
}

export interface CaptureMode {
  type: string;
  height: number;
  width: number;
}

/** A cancelled capture fails a callback with CAPTURE_NO_MEDIA_FILES; a Promise rejects with
 * mavrel.CancelError (code 3) instead, and with a CaptureError otherwise. */
type Success = (files: MediaFile[]) => void;
type Failure = (error: CaptureError) => void;

export declare const supportedImageModes: CaptureMode[];
export declare const supportedVideoModes: CaptureMode[];
export declare const supportedAudioModes: CaptureMode[];
export declare function captureAudio(success: Success, error?: Failure, options?: CaptureOptions): void;
export declare function captureAudio(options?: CaptureOptions): Promise<MediaFile[]>;
export declare function captureImage(success: Success, error?: Failure, options?: CaptureOptions): void;
export declare function captureImage(options?: CaptureOptions): Promise<MediaFile[]>;
export declare function captureVideo(success: Success, error?: Failure, options?: CaptureOptions): void;
export declare function captureVideo(options?: CaptureOptions): Promise<MediaFile[]>;
/** Called by the host with the modes it supports. */
export declare function setSupportedModes(modes: {
  image: CaptureMode[] | null; video: CaptureMode[] | null; audio: CaptureMode[] | null;
}): void;
