// Speech inputs written as sections 【音色】, 【风格】 and 【文本】 read back into fields.
export interface SpeechInput {
  voice: string;
  style: string;
  script: string;
}

export function parseSpeechInput(content: string): SpeechInput | null {
  if (typeof content !== 'string' || !content.includes('【文本】')) return null;
  const section = (name: string): string => {
    const m = new RegExp(`【${name}】([\\s\\S]*?)(?=【(?:音色|风格|文本)】|$)`).exec(content);
    return m ? m[1].trim() : '';
  };
  return { voice: section('音色'), style: section('风格'), script: section('文本') };
}
