// The outermost component: a render failure anywhere below ends in a card
// that only offers a reload; the back end's data are never touched by it.
import { Component, ErrorInfo, ReactNode } from "react";
import { renderCrashReport, sendReport } from "./report";

export class CrashGuard extends Component<{ children: ReactNode }, { crashed: string | null }> {
  state = { crashed: null as string | null };

  static getDerivedStateFromError(error: unknown) {
    return { crashed: error instanceof Error ? error.message : String(error) };
  }

  componentDidCatch(error: unknown, info: ErrorInfo) {
    sendReport(renderCrashReport(error, info.componentStack));
  }

  render() {
    if (this.state.crashed === null) return this.props.children;
    // These two texts exist in Chinese only.
    return (
      <div className="flex min-h-screen items-center justify-center bg-stone-100 p-6">
        <div className="max-w-lg rounded-xl border border-stone-200 bg-white p-8 shadow-sm" id="km-crash">
          <h1 className="text-lg font-semibold text-rose-700">界面发生未预期异常（已保护本地卷宗数据）</h1>
          <p className="mt-3 break-all text-sm text-stone-600">{this.state.crashed}</p>
          <button
            type="button"
            className="mt-6 rounded-md bg-stone-800 px-4 py-2 text-sm text-white"
            onClick={() => window.location.reload()}
          >
            重新加载界面
          </button>
        </div>
      </div>
    );
  }
}
