// Types of the page module "mavrel/battery" (js/mavrel-battery.js).

export interface BatteryStatus {
  isPlugged: boolean;
  /** Percent, null when unknown. */
  level: number | null;
}

/** The listener hears the status at once, then every change (also the window event "batterystatus"). */
export declare function start(listener: (status: BatteryStatus) => void): void;
/** The listener hears a last status. */
export declare function stop(): void;
