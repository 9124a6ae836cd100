// Types of the page module "mavrel/geolocation" (js/mavrel-geolocation.js).

export interface Coordinates {
  latitude: number;
  longitude: number;
  altitude: number;
  /** Metres. */
  accuracy: number;
  /** Null when unknown, as are heading and speed. */
  altitudeAccuracy: number | null;
  /** Degrees from true north. */
  heading: number | null;
  /** Metres per second. */
  speed: number | null;
}

export interface Position {
  coords: Coordinates;
  /** Milliseconds since 1970. */
  timestamp: number;
}

export declare class PositionError {
  static readonly PERMISSION_DENIED: 1;
  static readonly POSITION_UNAVAILABLE: 2;
  static readonly TIMEOUT: 3;
  code: 1 | 2 | 3;
  message: string;
}

export interface PositionOptions {
  enableHighAccuracy?: boolean;
  /** Milliseconds, not negative; no limit unless given. */
  timeout?: number;
  /** Milliseconds a cached position may be old, not negative; 0 unless given. */
  maximumAge?: number;
}

export declare function getCurrentPosition(success: (position: Position) => void,
                                           error?: (error: PositionError) => void,
                                           options?: PositionOptions): null;
export declare function getCurrentPosition(options?: PositionOptions): Promise<Position>;
/** Answers the watch's id. */
export declare function watchPosition(success: (position: Position) => void,
                                      error?: (error: PositionError) => void,
                                      options?: PositionOptions): string;
export declare function clearWatch(id: string): void;
