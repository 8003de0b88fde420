// The details of one application beside the list: status, versions, sources, notes and actions.
import { useState } from "react";
import type { Backup, Phase, Row } from "../bridge/records";
import {
  AppIcon,
  CloseIcon,
  ExternalIcon,
  FlagIcon,
  FolderIcon,
  IgnoreIcon,
  KeyCaps,
  MoreIcon,
  RollBackIcon,
} from "../components";
import { is_busy, source_name } from "../rules";
import { offers_roll_back } from "./derive";
import {
  hold_text,
  install_text,
  installed_major,
  notice_text,
  phase_text,
  status_text,
  type Choice,
} from "./wording";

export type PanelHandlers = {
  onClose: () => void;
  onUpdate: () => void;
  onIgnore: () => void;
  onNeverUpdate: () => void;
  onBeta: () => void;
  onReveal: () => void;
  onRevealPath: (path: string) => void;
  onLink: (url: string) => void;
  onRollBack: () => void;
  onChoice: (choice: Choice) => void;
  onReport: () => void;
};

type Props = PanelHandlers & {
  row: Row;
  phase?: Phase;
  /** The application's newest backup; a roll-back to it is offered unless it is the version installed. */
  backup?: Backup;
  ignored: boolean;
  beta: boolean;
  /** False until the shell's settings arrived: the choices that change them wait. */
  settingsReady: boolean;
  now: number;
};

function UpdateButtons(p: Props & { busy: boolean }) {
  const [menu, setMenu] = useState(false);
  const { row, phase, busy } = p;
  const report = row.report!;
  const best = report.best;
  const vendor = report.install.kind === "vendor" ? report.install : undefined;
  const major = installed_major(row.app.version);
  const label = busy && phase
    ? phase_text(phase)
    : vendor
      ? `Open ${vendor.name}`
      : `Update to ${best?.version ?? ""}`;
  const pick = (run: () => void) => () => {
    setMenu(false);
    run();
  };
  return (
    <div className="update-row">
      <button
        type="button"
        className="btn go wide"
        disabled={busy || report.notice?.kind === "needsMacOs"}
        onClick={p.onUpdate}
      >
        {label}
        {!busy && !vendor && <KeyCaps keys={["U"]} />}
      </button>
      <span className="menu-anchor">
        <button
          type="button"
          className="btn icon-only"
          aria-label="More update options"
          aria-expanded={menu}
          onClick={() => setMenu(!menu)}
        >
          <MoreIcon />
        </button>
        {menu && (
          <div className="popmenu" role="menu" aria-label="Update options">
            <button type="button" role="menuitem" disabled={!p.settingsReady} onClick={pick(() => p.onChoice("skip"))}>
              {`Skip version ${best?.version ?? ""}`}
            </button>
            <button type="button" role="menuitem" disabled={!p.settingsReady} onClick={pick(() => p.onChoice("snooze"))}>
              Remind me in 30 days
            </button>
            {major !== undefined && report.major && (
              <button type="button" role="menuitem" disabled={!p.settingsReady} onClick={pick(() => p.onChoice("pin"))}>
                {`Stay on version ${major}.x`}
              </button>
            )}
            <hr />
            <button type="button" role="menuitem" disabled={!p.settingsReady} onClick={pick(p.onNeverUpdate)}>
              {`Never update ${row.app.name}`}
            </button>
          </div>
        )}
      </span>
    </div>
  );
}

function Copies({ row, onRevealPath }: { row: Row; onRevealPath: (path: string) => void }) {
  const copies = row.app.otherCopies;
  const name = row.app.name;
  const text =
    copies.length === 1
      ? `Another copy of ${name} is installed. Loam shows and updates the one at ${row.app.path}.`
      : `${copies.length} other copies of ${name} are installed. Loam shows and updates the one at ${row.app.path}.`;
  return (
    <div>
      <p className="notice">{text}</p>
      {copies.map((path) => (
        <button key={path} type="button" className="link-button" onClick={() => onRevealPath(path)}>
          {`Show ${path} in Finder`}
        </button>
      ))}
    </div>
  );
}

export function DetailsPanel(p: Props) {
  const { row, phase, backup } = p;
  const app = row.app;
  const report = row.report;
  const best = report?.best ?? undefined;
  const busy = is_busy(phase);
  const offers = report?.status === "updateAvailable" && phase?.phase !== "done" && !report.hold;
  const rollback = offers_roll_back(backup, app.version) ? backup : undefined;
  const findings = report?.findings ?? [];
  const errors = report?.errors ?? [];
  return (
    <aside className="panel" aria-label={`${app.name} details`}>
      <div className="panel-head">
        <AppIcon app={app} />
        <h2>{app.name}</h2>
        <button type="button" className="icon-btn" title="Close (Esc)" onClick={p.onClose}>
          <CloseIcon />
        </button>
      </div>
      <div className="panel-body">
        {report?.hold && (
          <div className="held">
            <span>{hold_text(report.hold, p.now)}</span>
            <button type="button" className="btn" disabled={!p.settingsReady} onClick={() => p.onChoice("clear")}>
              Show this update again
            </button>
          </div>
        )}
        {offers && <UpdateButtons {...p} busy={busy} />}
        {report?.notice && report.notice.kind !== "setapp" && (
          <p className="notice">{notice_text(report.notice)}</p>
        )}
        {app.otherCopies.length > 0 && <Copies row={row} onRevealPath={p.onRevealPath} />}
        {report?.major && offers && (
          <p className="notice warn">A new major version. It may need a new licence or change how the app works.</p>
        )}
        <dl className="props">
          <dt>Status</dt>
          <dd>
            <span className={phase?.phase === "failed" ? "danger" : undefined}>{status_text(row, phase)}</span>
          </dd>
          <dt>Installed</dt>
          <dd>
            <span className="mono">{app.version}</span>
            {app.build && app.build !== app.version && <span className="faint">{` (${app.build})`}</span>}
          </dd>
          {best && (
            <>
              <dt>Latest</dt>
              <dd>
                <span className={best.isUpdate ? "mono accent" : "mono"}>{best.version}</span>
              </dd>
              <dt>Source</dt>
              <dd>
                <span className={`src src-${best.source}`}>{source_name(best.source)}</span>
              </dd>
            </>
          )}
          {offers && (
            <>
              <dt>Installs via</dt>
              <dd>{install_text(report.install)}</dd>
            </>
          )}
          <dt>Bundle ID</dt>
          <dd>
            <span className="mono faint selectable">{app.bundleId}</span>
          </dd>
        </dl>
        {findings.length + errors.length > 1 && (
          <section className="section">
            <h3>Sources</h3>
            <ul className="sources">
              {findings.map((f, i) => (
                <li key={`f${i}`}>
                  <span className={`src src-${f.source}`}>{source_name(f.source)}</span>
                  <span className={f.isUpdate ? "mono accent" : "mono"}>{f.version}</span>
                </li>
              ))}
              {errors.map((e, i) => (
                <li key={`e${i}`} title={e.message}>
                  <span>{source_name(e.source)}</span>
                  <span className="faint">no answer</span>
                </li>
              ))}
            </ul>
          </section>
        )}
        <section className="section">
          <h3>Release notes</h3>
          {best?.releaseNotes ? (
            <pre className="notes">{best.releaseNotes}</pre>
          ) : (
            <span className="faint">None published.</span>
          )}
          {best?.releaseNotesUrl && (
            <button type="button" className="link" onClick={() => p.onLink(best.releaseNotesUrl!)}>
              <ExternalIcon />
              Read online
            </button>
          )}
        </section>
        <section className="section actions">
          <button type="button" className="menu-item" onClick={p.onReveal}>
            <FolderIcon />
            Show in Finder
          </button>
          {best?.pageUrl && (
            <button type="button" className="menu-item" onClick={() => p.onLink(best.pageUrl!)}>
              <ExternalIcon />
              {best.source === "appStore" ? "Open in App Store" : "Open website"}
            </button>
          )}
          {rollback && (
            <button type="button" className="menu-item" disabled={busy} onClick={p.onRollBack}>
              <RollBackIcon />
              {`Roll back to ${rollback.version}`}
            </button>
          )}
          <button type="button" className="menu-item" disabled={!p.settingsReady} onClick={p.onIgnore}>
            <IgnoreIcon />
            {p.ignored ? "Stop ignoring" : "Ignore updates"}
            <KeyCaps keys={["I"]} />
          </button>
          {app.sparkleFeed && (
            <label className="menu-item">
              <input type="checkbox" checked={p.beta} disabled={!p.settingsReady} onChange={p.onBeta} />
              Include beta versions
            </label>
          )}
          {findings.length + errors.length > 0 && (
            <button type="button" className="menu-item" onClick={p.onReport}>
              <FlagIcon />
              Version looks wrong? Report it
            </button>
          )}
        </section>
      </div>
    </aside>
  );
}
