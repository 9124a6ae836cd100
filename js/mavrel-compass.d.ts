// Types of the page module "mavrel/compass" (js/mavrel-compass.js).

export interface CompassHeading {
  magneticHeading: number;
  /** Always null: the host gives no true heading. */
  trueHeading: null;
  headingAccuracy: number;
  timestamp: number;
}

export declare class CompassError {
  static readonly COMPASS_INTERNAL_ERR: 0;
  static readonly COMPASS_NOT_SUPPORTED: 20;
  code: 0 | 20;
  message: string;
}

export interface HeadingOptions {
  /** Milliseconds between readings (100) when there is no filter. */
  frequency?: number;
  /** Degrees of change between reports. */
  filter?: number;
}

export declare function getCurrentHeading(success: (heading: CompassHeading) => void,
                                          error?: (error: CompassError) => void): null;
export declare function getCurrentHeading(): Promise<CompassHeading>;
/** Answers the watch's id. */
export declare function watchHeading(success: (heading: CompassHeading) => void,
                                     error?: (error: CompassError) => void,
                                     options?: HeadingOptions): string;
export declare function clearWatch(id: string): void;
