// Types of the page module "mavrel/file" (js/mavrel-file.js). Every function takes the plugin's
// arguments in order, then a success and a failure callback; without callbacks it answers a
// Promise that rejects with a FileError.

export type FileErrorCode = 1 | 2 | 3 | 4 | 5 | 6 | 7 | 8 | 9 | 10 | 11 | 12;

export interface FileErrors {
  NOT_FOUND_ERR: 1; SECURITY_ERR: 2; ABORT_ERR: 3; NOT_READABLE_ERR: 4; ENCODING_ERR: 5;
  NO_MODIFICATION_ALLOWED_ERR: 6; INVALID_STATE_ERR: 7; SYNTAX_ERR: 8;
  INVALID_MODIFICATION_ERR: 9; QUOTA_EXCEEDED_ERR: 10; TYPE_MISMATCH_ERR: 11;
  PATH_EXISTS_ERR: 12;
}

export declare const errors: FileErrors;
export declare const TEMPORARY: 0;
export declare const PERSISTENT: 1;

/** What a Promise rejects with: the host's code and a readable message ("Not found"), or code 0
 * and the host's own message. */
export declare class FileError extends Error {
  static readonly NOT_FOUND_ERR: 1;
  static readonly SECURITY_ERR: 2;
  static readonly ABORT_ERR: 3;
  static readonly NOT_READABLE_ERR: 4;
  static readonly ENCODING_ERR: 5;
  static readonly NO_MODIFICATION_ALLOWED_ERR: 6;
  static readonly INVALID_STATE_ERR: 7;
  static readonly SYNTAX_ERR: 8;
  static readonly INVALID_MODIFICATION_ERR: 9;
  static readonly QUOTA_EXCEEDED_ERR: 10;
  static readonly TYPE_MISMATCH_ERR: 11;
  static readonly PATH_EXISTS_ERR: 12;
  constructor(failure: number | string);
  name: 'FileError';
  code: FileErrorCode | 0;
  message: string;
}

/** A callback's failure: the file error code, or the host's message. */
export type Failure = (error: FileErrorCode | string) => void;

export interface Entry {
  isFile: boolean;
  isDirectory: boolean;
  name: string;
  /** The path inside its file system, from "/". */
  fullPath: string;
  filesystemName: string;
  nativeURL: string;
}

export interface FileSystemValues {
  name: string;
  root: Entry;
}

export interface Metadata {
  fullPath: string;
  type: string;
  name: string;
  /** Bytes; 0 for a directory. */
  size: number;
  /** Milliseconds since 1970. */
  lastModifiedDate: number;
}

export interface AllPaths {
  applicationDirectory: string;
  applicationStorageDirectory: string;
  dataDirectory: string;
  syncedDataDirectory: string;
  documentsDirectory: string;
  cacheDirectory: string;
  tempDirectory: string;
}

export interface GetOptions {
  create?: boolean;
  exclusive?: boolean;
}

/** The mvlfile URL of an entry. */
export declare function toURL(entry: { fullPath: string; filesystemName: string }): string;

/** `type`: TEMPORARY or PERSISTENT; `size` bytes the page expects to need (QUOTA_EXCEEDED_ERR
 * when the disk has less free). */
export declare function requestFileSystem(type: number, size: number,
                                          success: (fs: FileSystemValues) => void,
                                          failure?: Failure): void;
export declare function requestFileSystem(type: number, size?: number): Promise<FileSystemValues>;
export declare function requestAllFileSystems(success: (roots: Entry[]) => void,
                                              failure?: Failure): void;
export declare function requestAllFileSystems(): Promise<Entry[]>;
/** file:// URLs of the app's folders. */
export declare function requestAllPaths(success: (paths: AllPaths) => void,
                                        failure?: Failure): void;
export declare function requestAllPaths(): Promise<AllPaths>;
export declare function resolveLocalFileSystemURL(url: string, success: (entry: Entry) => void,
                                                  failure?: Failure): void;
export declare function resolveLocalFileSystemURL(url: string): Promise<Entry>;
export declare function getFile(directoryURL: string, path: string,
                                options: GetOptions | undefined, success: (entry: Entry) => void,
                                failure?: Failure): void;
export declare function getFile(directoryURL: string, path: string,
                                options?: GetOptions): Promise<Entry>;
export declare function getDirectory(directoryURL: string, path: string,
                                     options: GetOptions | undefined,
                                     success: (entry: Entry) => void, failure?: Failure): void;
export declare function getDirectory(directoryURL: string, path: string,
                                     options?: GetOptions): Promise<Entry>;
export declare function getParent(url: string, success: (entry: Entry) => void,
                                  failure?: Failure): void;
export declare function getParent(url: string): Promise<Entry>;
/** `{"com.apple.MobileBackup": 1}` keeps the entry out of backups. */
export declare function setMetadata(url: string, metadata: Record<string, unknown>,
                                    success: () => void, failure?: Failure): void;
export declare function setMetadata(url: string, metadata: Record<string, unknown>): Promise<void>;
export declare function remove(url: string, success: () => void, failure?: Failure): void;
export declare function remove(url: string): Promise<void>;
export declare function removeRecursively(url: string, success: () => void,
                                          failure?: Failure): void;
export declare function removeRecursively(url: string): Promise<void>;
export declare function copyTo(source: string, destinationDirectory: string,
                               newName: string | undefined, success: (entry: Entry) => void,
                               failure?: Failure): void;
export declare function copyTo(source: string, destinationDirectory: string,
                               newName?: string): Promise<Entry>;
export declare function moveTo(source: string, destinationDirectory: string,
                               newName: string | undefined, success: (entry: Entry) => void,
                               failure?: Failure): void;
export declare function moveTo(source: string, destinationDirectory: string,
                               newName?: string): Promise<Entry>;
export declare function getFileMetadata(url: string, success: (metadata: Metadata) => void,
                                        failure?: Failure): void;
export declare function getFileMetadata(url: string): Promise<Metadata>;
export declare function readEntries(url: string, success: (entries: Entry[]) => void,
                                    failure?: Failure): void;
export declare function readEntries(url: string): Promise<Entry[]>;
/** Bytes from `start` to `end` (-1: the end of the file). */
export declare function readAsText(url: string, encoding: string, start: number, end: number,
                                   success: (text: string) => void, failure?: Failure): void;
export declare function readAsText(url: string, encoding: string, start: number,
                                   end: number): Promise<string>;
export declare function readAsDataURL(url: string, start: number, end: number,
                                      success: (dataURL: string) => void, failure?: Failure): void;
export declare function readAsDataURL(url: string, start: number, end: number): Promise<string>;
export declare function readAsArrayBuffer(url: string, start: number, end: number,
                                          success: (data: ArrayBuffer) => void,
                                          failure?: Failure): void;
export declare function readAsArrayBuffer(url: string, start: number,
                                          end: number): Promise<ArrayBuffer>;
export declare function readAsBinaryString(url: string, start: number, end: number,
                                           success: (text: string) => void,
                                           failure?: Failure): void;
export declare function readAsBinaryString(url: string, start: number,
                                           end: number): Promise<string>;
/** Replaces everything from `position` on; answers the bytes written. One call carries at most
 * 48 MiB of binary data (a message to the host at most 64 MiB): write larger files in parts. */
export declare function write(url: string, data: string | ArrayBuffer | ArrayBufferView,
                              position: number, success: (written: number) => void,
                              failure?: Failure): void;
export declare function write(url: string, data: string | ArrayBuffer | ArrayBufferView,
                              position: number): Promise<number>;
export declare function truncate(url: string, size: number, success: (size: number) => void,
                                 failure?: Failure): void;
export declare function truncate(url: string, size: number): Promise<number>;
/** Answers 1 when the path on disk exists, else 0. */
export declare function testFileExists(path: string, success: (exists: 0 | 1) => void,
                                       failure?: Failure): void;
export declare function testFileExists(path: string): Promise<0 | 1>;
export declare function testDirectoryExists(path: string, success: (exists: 0 | 1) => void,
                                            failure?: Failure): void;
export declare function testDirectoryExists(path: string): Promise<0 | 1>;
/** Bytes free, as decimal text. */
export declare function getFreeDiskSpace(success: (free: string) => void, failure?: Failure): void;
export declare function getFreeDiskSpace(): Promise<string>;
/** The path on disk of an mvlfile URL. */
export declare function getLocalFilesystemPath(url: string, success: (path: string) => void,
                                               failure?: Failure): void;
export declare function getLocalFilesystemPath(url: string): Promise<string>;
