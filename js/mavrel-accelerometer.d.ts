// Types of the page module "mavrel/accelerometer" (js/mavrel-accelerometer.js).

/** Metres per second squared along the device's axes. */
export interface Acceleration {
  x: number;
  y: number;
  z: number;
  timestamp: number;
}

export interface AccelerometerOptions {
  /** The period, in milliseconds, of the samples a watch hears: one per period (10000). */
  frequency?: number;
}

export declare function getCurrentAcceleration(success: (acceleration: Acceleration) => void,
                                               error?: (error: string) => void): null;
export declare function getCurrentAcceleration(): Promise<Acceleration>;
/** Answers the watch's id. */
export declare function watchAcceleration(success: (acceleration: Acceleration) => void,
                                          error?: (error: string) => void,
                                          options?: AccelerometerOptions): string;
export declare function clearWatch(id: string): void;
