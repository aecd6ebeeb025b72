// SPDX-License-Identifier: GPL-3.0-or-later
// The page's words in English and Japanese. The Japanese ones are the window's labels where the
// window has one, so the two front ends name a state alike.

const en = {
  title: 'USB printer',
  close: 'Close',
  connectHeading: 'Connect to the printer',
  connectHelp: 'Open the address that usbprint-serve --pair prints, or enter the API key that usbprint-serve --show-key prints.',
  apiKey: 'API key',
  connect: 'Connect',
  wrongKey: 'This API key is wrong. Enter the key again.',
  printer: 'Printer',
  job: 'Job',
  serial: 'Serial number',
  stopSending: 'Stop sending',
  uploadHeading: 'Send a job',
  jobFile: 'Job file',
  dropHint: 'Or drop a file anywhere on the page.',
  dropHere: 'Drop the job file',
  upload: 'Upload',
  uploadAndPrint: 'Upload and print',
  jobs: 'Jobs',
  noJobs: 'No jobs stored yet.',
  forget: 'Forget this printer',
  cancel: 'Cancel',
  print: 'Print',
  download: 'Download',
  delete: 'Delete',
  ready: 'Ready',
  noPrinter: 'No printer',
  held: 'In use by another program',
  sending: 'Sending to the printer',
  printing: 'Printing',
  paused: 'Paused',
  finished: 'Print finished',
  stopped: 'Print stopped',
  error: 'Error: ',
  disconnected: 'Disconnected. Trying again…',
  connecting: 'Connecting…',
  whyBusy: 'Busy: the printer has a job.',
  whyNoPrinter: 'No printer is connected.',
  whyHeld: 'Another program holds the printer.',
  whyNoFile: 'Choose a job file first.',
  whyStopIdle: 'Nothing is being sent.',
  whyStopPrinting: 'The printer is printing: stop the print at the printer.',
  whyDeleteSending: 'Being sent to the printer.',
  sent: (percent) => `${percent} % sent`,
  rate: (rate) => `${rate}/s`,
  timeLeft: (time) => `${time} left`,
  since: (time) => `Printing for ${time}`,
  printLeft: (time, clock) => `Time left ${time}, ends at ${clock}`,
  pastEstimate: 'Past the slicer’s estimate',
  estimate: (time) => `estimate ${time}`,
  uploadingFile: (name, percent) => `Uploading ${name}: ${percent} %`,
  stored: (name) => `Stored ${name}.`,
  storedPrinting: (name) => `Stored ${name}; sending it to the printer.`,
  refused: (text) => `Refused: ${text}`,
  askDelete: (name) => `Delete ${name} from the printer’s jobs?`,
  askStop: (name) => `Stop sending ${name} to the printer? The printer gets no more of it.`,
  ended: (word, name) => `${word}: ${name}`,
  statusWords: {
    403: 'The API key is not accepted.',
    404: 'Not found.',
    409: 'Not possible now.',
    413: 'The file is too large.',
    415: 'This is not a job file.',
    507: 'The printer’s storage is full.',
  },
  unreachable: 'The server cannot be reached.',
  failed: 'The server could not do it.',
  bytes: ['B', 'kB', 'MB', 'GB'],
  hours: 'h',
  minutes: 'min',
  seconds: 's',
  other: '日本語',
  otherLang: 'ja',
};

const ja = {
  title: 'USB接続印刷',
  close: '閉じる',
  connectHeading: 'プリンターに接続',
  connectHelp: 'usbprint-serve --pair が表示するアドレスを開くか、usbprint-serve --show-key が表示する API キーを入力してください。',
  apiKey: 'API キー',
  connect: '接続',
  wrongKey: 'API キーが違います。もう一度入力してください。',
  printer: 'プリンター',
  job: 'ジョブ',
  serial: 'シリアル番号',
  stopSending: '送信を中止',
  uploadHeading: 'ジョブを送る',
  jobFile: 'ジョブファイル',
  dropHint: 'ページのどこにでもファイルをドロップできます。',
  dropHere: 'ジョブファイルをドロップ',
  upload: 'アップロード',
  uploadAndPrint: 'アップロードして印刷',
  jobs: 'ジョブ一覧',
  noJobs: '保存されたジョブはありません。',
  forget: 'このプリンターを削除',
  cancel: 'キャンセル',
  print: '印刷',
  download: 'ダウンロード',
  delete: '削除',
  ready: '準備完了',
  noPrinter: 'プリンターがありません',
  held: '他のプログラムが使用中',
  sending: '送信中',
  printing: '印刷中',
  paused: '一時停止',
  finished: '印刷完了',
  stopped: '印刷中止',
  error: 'エラー: ',
  disconnected: '接続が切れました。再接続しています…',
  connecting: '接続しています…',
  whyBusy: 'プリンターはジョブの処理中です。',
  whyNoPrinter: 'プリンターが接続されていません。',
  whyHeld: '他のプログラムがプリンターを使用中です。',
  whyNoFile: '先にジョブファイルを選んでください。',
  whyStopIdle: '送信中のジョブはありません。',
  whyStopPrinting: '印刷中です。プリンター本体で中止してください。',
  whyDeleteSending: 'プリンターへ送信中です。',
  sent: (percent) => `${percent} % 送信済み`,
  rate: (rate) => `${rate}/秒`,
  timeLeft: (time) => `残り ${time}`,
  since: (time) => `印刷開始から ${time}`,
  printLeft: (time, clock) => `残り時間 ${time}、終了予定 ${clock}`,
  pastEstimate: 'スライサーの予測時間を過ぎています',
  estimate: (time) => `予測 ${time}`,
  uploadingFile: (name, percent) => `${name} をアップロード中: ${percent} %`,
  stored: (name) => `${name} を保存しました。`,
  storedPrinting: (name) => `${name} を保存し、プリンターへ送信しています。`,
  refused: (text) => `拒否されました: ${text}`,
  askDelete: (name) => `${name} をジョブ一覧から削除しますか?`,
  askStop: (name) => `${name} のプリンターへの送信を中止しますか?`,
  ended: (word, name) => `${word}: ${name}`,
  statusWords: {
    403: 'API キーが受け付けられません。',
    404: '見つかりません。',
    409: '今はできません。',
    413: 'ファイルが大きすぎます。',
    415: 'ジョブファイルではありません。',
    507: 'プリンターの保存領域がいっぱいです。',
  },
  unreachable: 'サーバーに接続できません。',
  failed: 'サーバーで実行できませんでした。',
  bytes: ['B', 'kB', 'MB', 'GB'],
  hours: '時間',
  minutes: '分',
  seconds: '秒',
  other: 'English',
  otherLang: 'en',
};

const tables = { en, ja };
const chosenKey = 'usbprint.language';

// The language chosen with the switch, else the browser's first preference of the two.
export function preferredLanguage() {
  const chosen = localStorage.getItem(chosenKey);
  if (chosen in tables) {
    return chosen;
  }
  for (const language of navigator.languages || [navigator.language]) {
    const base = String(language).toLowerCase().split('-')[0];
    if (base in tables) {
      return base;
    }
  }
  return 'en';
}

export function chooseLanguage(language) {
  localStorage.setItem(chosenKey, language);
}

export function wordsFor(language) {
  return tables[language] || en;
}
