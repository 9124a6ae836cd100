// Types of the page module "mavrel/filetransfer" (js/mavrel-filetransfer.js).

export interface FileTransferProgressEvent {
  lengthComputable: boolean;
  loaded: number;
  /** -1 when the length is not known. */
  total: number;
  target: FileTransfer;
}

/** The file entry of a finished download; null when no file system holds the target. */
export interface FileEntryValues {
  isFile: boolean;
  isDirectory: boolean;
  name: string;
  fullPath: string;
  filesystemName: string;
  nativeURL: string;
}

export interface FileUploadResult {
  bytesSent: number;
  responseCode: number;
  /** Present when the response body is UTF-8 text, as are the headers. */
  response?: string;
  headers?: Record<string, string>;
}

export interface FileUploadOptions {
  /** Form field name of the file part ("file"). */
  fileKey?: string;
  /** File name sent in the file part ("no-filename"). */
  fileName?: string;
  mimeType?: string;
  /** Extra form fields; "__cookie" is sent as the Cookie header instead. */
  params?: Record<string, string | number | boolean>;
  chunkedMode?: boolean;
  /** A "Content-Type" header sends the file as the raw body instead of a multipart form. */
  headers?: Record<string, string | number | null | Array<string | number>>;
  /** "POST" unless given. */
  httpMethod?: string;
}

export interface FileDownloadOptions {
  headers?: Record<string, string | number | null | Array<string | number>>;
}

export declare class FileTransferError extends Error {
  static readonly FILE_NOT_FOUND_ERR: 1;
  static readonly INVALID_URL_ERR: 2;
  static readonly CONNECTION_ERR: 3;
  static readonly ABORT_ERR: 4;
  constructor(values: { code: number; source?: string; target?: string; http_status?: number;
                        body?: string });
  name: 'FileTransferError';
  code: 1 | 2 | 3 | 4;
  /** Readable text: "The file could not be read or written", "The address is not valid or not
   * allowed", "The connection failed", "The server answered HTTP 404", "The transfer was
   * aborted". */
  message: string;
  source?: string;
  target?: string;
  /** 0 when no response came. */
  http_status?: number;
  body?: string;
}

/** Sources and targets are files of the app's file systems only (mvlfile URLs, or "file" URLs
 * and paths inside them); a photo-library item (assets-library URL) uploads too; downloads never
 * go into a file system the page may only read, such as the package. A connection must open
 * within 60 s, and a transfer that moves no data for 60 s fails. */
export declare class FileTransfer {
  onprogress: ((event: FileTransferProgressEvent) => void) | null;

  upload(fileURL: string, server: string, success: (result: FileUploadResult) => void,
         failure?: (error: FileTransferError) => void, options?: FileUploadOptions,
         trustAllHosts?: boolean): null;
  upload(fileURL: string, server: string, options?: FileUploadOptions,
         trustAllHosts?: boolean): Promise<FileUploadResult>;

  download(source: string, target: string, success: (entry: FileEntryValues | null) => void,
           failure?: (error: FileTransferError) => void, trustAllHosts?: boolean,
           options?: FileDownloadOptions): null;
  download(source: string, target: string, trustAllHosts?: boolean,
           options?: FileDownloadOptions): Promise<FileEntryValues | null>;

  /** The running transfer fails with ABORT_ERR; nothing happens when none runs. */
  abort(): void;
}
