// The settings page's building blocks: a setting's line, a switch, a ticked sub-setting, a drop-down.
import type { ReactNode } from "react";

export function SettingRow(props: { title: ReactNode; detail: ReactNode; children?: ReactNode }) {
  return (
    <div className="setting">
      <div className="setting-text">
        <span className="setting-title">{props.title}</span>
        <span className="setting-detail">{props.detail}</span>
      </div>
      {props.children}
    </div>
  );
}

export function Switch(props: {
  on: boolean;
  label: string;
  disabled?: boolean;
  onChange: (on: boolean) => void;
}) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={props.on}
      aria-label={props.label}
      className={props.on ? "switch on" : "switch"}
      disabled={props.disabled}
      onClick={() => props.onChange(!props.on)}
    >
      <span className="knob" />
    </button>
  );
}

export function SubSetting(props: {
  title: string;
  detail: string;
  checked: boolean;
  disabled?: boolean;
  onChange: (checked: boolean) => void;
}) {
  return (
    <label className="setting sub">
      <input
        type="checkbox"
        checked={props.checked}
        disabled={props.disabled}
        onChange={(e) => props.onChange(e.target.checked)}
      />
      <span className="setting-text">
        <span className="setting-title">{props.title}</span>
        <span className="setting-detail">{props.detail}</span>
      </span>
    </label>
  );
}

export type Choice = readonly [value: number, label: string];

/**
 * A drop-down over fixed choices. A value outside them (written by hand or by another version) is
 * listed as itself, so the control never shows a value the settings do not hold.
 */
export function Select(props: {
  label: string;
  value: number;
  choices: readonly Choice[];
  /** How a value outside the choices reads. */
  other: (value: number) => string;
  /** Values that cannot be chosen. */
  barred?: readonly number[];
  disabled?: boolean;
  onChange: (value: number) => void;
}) {
  const known = props.choices.some(([v]) => v === props.value);
  const choices = known ? props.choices : [...props.choices, [props.value, props.other(props.value)] as const];
  return (
    <select
      className="select"
      aria-label={props.label}
      value={props.value}
      disabled={props.disabled}
      onChange={(e) => props.onChange(Number(e.target.value))}
    >
      {choices.map(([value, label]) => (
        <option key={value} value={value} disabled={props.barred?.includes(value) && value !== props.value}>
          {label}
        </option>
      ))}
    </select>
  );
}
